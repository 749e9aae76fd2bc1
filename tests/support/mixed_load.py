"""A mixed load on one table with wrk: creates, reads, queries, updates and deletes of random rows.

Every answer is checked in wrk's Lua: a status other than 200, 201 or 404 (404: a random row that
is gone), a 5xx, or a body that is not the envelope of its status is counted, and the counts and
the latency percentiles are printed at the end of the run.
"""

from __future__ import annotations

import math
import re
import subprocess
from dataclasses import dataclass
from pathlib import Path

_SCRIPT = r"""
local threads = {}
local number = 0
local json = {["Content-Type"] = "application/json"}

function setup(thread)
  number = number + 1
  thread:set("thread_no", number)
  table.insert(threads, thread)
end

function init(args)
  counter, max_id = 0, ROWS
  server_errors, unexpected, not_envelope = 0, 0, 0
  math.randomseed(thread_no * 7919)
end

function request()
  counter = counter + 1
  local kind = counter % 10
  local path = PREFIX .. "/" .. math.random(1, max_id)
  if kind < 2 then
    return wrk.format("POST", PREFIX, json,
                      '{"name": "load-' .. thread_no .. '-' .. counter .. '", "qty": 1}')
  elseif kind < 5 then
    return wrk.format("GET", path)
  elseif kind < 7 then
    return wrk.format("GET", PREFIX .. "?size=20&qty__ge=1&sort=-id")
  elseif kind < 9 then
    return wrk.format("PATCH", path, json, '{"qty": ' .. counter .. '}')
  end
  return wrk.format("DELETE", path)
end

function response(status, headers, body)
  if status >= 500 then server_errors = server_errors + 1 end
  if status ~= 200 and status ~= 201 and status ~= 404 then unexpected = unexpected + 1 end
  if not string.find(body, '^{"code":' .. status .. ',"message":"') then
    not_envelope = not_envelope + 1
  end
  if status == 201 then
    local id = tonumber(string.match(body, '"id":(%d+)'))
    if id and id > max_id then max_id = id end
  end
end

function done(summary, latency, requests)
  local s, u, n = 0, 0, 0
  for _, t in ipairs(threads) do
    s = s + t:get("server_errors")
    u = u + t:get("unexpected")
    n = n + t:get("not_envelope")
  end
  io.write(string.format("MIX server_errors=%d unexpected=%d not_envelope=%d p50_ms=%.3f p99_ms=%.3f\n",
                         s, u, n, latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
"""


@dataclass(frozen=True)
class Outcome:
    requests: int
    rps: float
    p50_ms: float
    p99_ms: float
    server_errors: int
    unexpected: int
    not_envelope: int
    socket_errors: str | None
    output: str


def script(prefix: str, rows: int) -> str:
    """The Lua script for a table served at ``prefix`` that holds rows 1..``rows`` at the start."""
    return f'PREFIX = "{prefix}"\nROWS = {rows}\n{_SCRIPT}'


def run(url: str, script_path: Path, *, seconds: float, connections: int = 64,
        cpus: list[int] | None = None) -> Outcome:
    seconds = max(1, math.ceil(seconds))  # wrk takes whole seconds only
    command = ["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--timeout", "10s",
               "-s", str(script_path), url]
    if cpus:
        command = ["taskset", "-c", ",".join(map(str, cpus)), *command]
    out = subprocess.run(command, capture_output=True, text=True, check=True,
                         timeout=seconds + 60).stdout
    mix = re.search(r"MIX server_errors=(\d+) unexpected=(\d+) not_envelope=(\d+) "
                    r"p50_ms=([\d.]+) p99_ms=([\d.]+)", out)
    if mix is None:
        raise RuntimeError(f"wrk printed no summary:\n{out}")
    sockets = re.search(r"Socket errors: (.*)", out)
    return Outcome(
        requests=int(re.search(r"(\d+) requests in", out).group(1)),  # type: ignore[union-attr]
        rps=float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),  # type: ignore[union-attr]
        p50_ms=float(mix.group(4)), p99_ms=float(mix.group(5)),
        server_errors=int(mix.group(1)), unexpected=int(mix.group(2)),
        not_envelope=int(mix.group(3)), socket_errors=sockets.group(1) if sockets else None,
        output=out)
