"""Default route configurations, the merge of the caller's configurations, the controller call."""

from __future__ import annotations

from types import ModuleType
from typing import Any

import pytest
from tc_support import expected as ex
from tc_support.recorders import (
    MISSING,
    Collaborators,
    Config,
    Token,
    TracingConfig,
    Varying,
    expected_merge_trace,
    rebound,
)
from tc_support.tracebacks import module_entries

M, R, CS, US = object(), object(), object(), object()
ROUTER_ARGS = tuple(f"{op}_router" for op in ex.OPERATIONS)


def unset(**values: Any) -> dict[str, Any]:
    """A configuration's attributes: switched on, all mergeable attributes unset unless given."""
    return {"enabled": True, **{name: None for name in ex.MERGED_ATTRS}, **values}


def create(tc: ModuleType, **kwargs: Any) -> Any:
    return tc.AuthController.create(model_class=M, response_schema=R, **kwargs)


def assert_exact(value: Any, want: Any) -> None:
    """Equal, and for True, False and None the very object."""
    if want is None or isinstance(want, bool):
        assert value is want
    else:
        assert type(value) is type(want) and value == want


def test_defaults_when_no_configuration_is_given(tc: ModuleType, collab: Collaborators) -> None:
    result = tc.AuthController.create(model_class=M, response_schema=R, create_schema=CS,
                                      update_schema=US)
    calls = collab.router_config.calls
    assert [c.args for c in calls] == [()] * 5
    assert [c.keywords for c in calls] == [list(ex.ROUTER_CONFIG_KEYWORDS)] * 5
    for call, op in zip(calls, ex.OPERATIONS, strict=True):
        for name, want in ex.default_config(op).items():
            assert_exact(call.kwargs[name], want)
    # The read summary alone carries a trailing blank.
    assert [len(c.kwargs["summary"]) for c in calls] == [11, 11, 10, 11, 10]
    (controller,) = collab.generic_controller.calls
    assert controller.args == ()
    assert controller.keywords == list(ex.GENERIC_CONTROLLER_KEYWORDS)
    kw = controller.kwargs
    assert kw["auth_router"] is result is collab.auth_router.results[0]
    passed = [kw[n] for n in ("model_class", "create_schema", "update_schema", "response_schema")]
    assert all(a is b for a, b in zip(passed, (M, CS, US, R), strict=True))
    merged = [kw[name] for name in ROUTER_ARGS]
    assert all(a is b for a, b in zip(merged, collab.router_config.results, strict=True))
    assert len({id(c) for c in merged}) == 5
    assert collab.log == [("AuthRouter",), *[("RouterConfig", op) for op in ex.OPERATIONS],
                          ("GenericController",)]


def test_real_router_config_defaults(tc: ModuleType) -> None:
    """With the package's own RouterConfig the defaults that reach the controller hold the table."""
    collab = Collaborators()
    with rebound(tc, AuthRouter=collab.auth_router, GenericController=collab.generic_controller):
        tc.AuthController.create(model_class=M, response_schema=R)
    kw = collab.controller_kwargs
    for op, name in zip(ex.OPERATIONS, ROUTER_ARGS, strict=True):
        config = kw[name]
        assert type(config) is tc.RouterConfig
        for attr, want in ex.default_config(op).items():
            assert_exact(getattr(config, attr), want)


def test_package_operations_table_agrees_with_the_module(tc: ModuleType) -> None:
    """The package's table of operations (read by registration and the shared-configuration
    check) holds the very defaults the native module fills in."""
    from quillmere_core.controller.operations import OPERATIONS
    from quillmere_core.controller.router_config import RouterConfig

    collab = Collaborators()
    with rebound(tc, AuthRouter=collab.auth_router, GenericController=collab.generic_controller):
        tc.AuthController.create(model_class=M, response_schema=R)
    kw = collab.controller_kwargs
    assert sorted(op.name for op in OPERATIONS) == sorted(ex.OPERATIONS)
    for op in OPERATIONS:
        assert kw[f"{op.name}_router"] == RouterConfig.defaults(op.name)
    with pytest.raises(ValueError, match="unknown operation 'list'"):
        RouterConfig.defaults("list")


def test_switched_on_configuration_is_filled_in_place(tc: ModuleType,
                                                      collab: Collaborators) -> None:
    configs = {name: Config(**unset()) for name in ROUTER_ARGS}
    create(tc, **configs)
    kw = collab.controller_kwargs
    for op, name in zip(ex.OPERATIONS, ROUTER_ARGS, strict=True):
        assert kw[name] is configs[name]
        values = configs[name].values()
        for attr, want in ex.default_config(op).items():
            assert_exact(values[attr], want)
        # The text objects are the default's own, copied by attribute, not rebuilt.
        default = collab.router_config.results[ex.OPERATIONS.index(op)]
        assert values["summary"] is default.summary and values["message"] is default.message


def test_access_sequence_of_each_merge(tc: ModuleType, collab: Collaborators) -> None:
    log = collab.log
    before = {
        "create": unset(auth=False, message=""),
        "update": unset(auth_role=Varying, auth_obj=Varying, summary=Varying),
        "read": unset(),
        "delete": {"enabled": None, **{a: Varying for a in ex.MERGED_ATTRS}},
        "query": unset(enabled=0, auth_act="list", message="listed"),
    }
    configs = {op: TracingConfig(log, op, values) for op, values in before.items()}
    create(tc, **{f"{op}_router": cfg for op, cfg in configs.items()})
    want: list[tuple[Any, ...]] = [("AuthRouter",)]
    for op in ex.OPERATIONS:
        want.append(("RouterConfig", op))
        want += expected_merge_trace(op, before[op], ex.default_config(op))
    want.append(("GenericController",))
    assert log == want
    # enabled is never assigned, whatever it was.
    assert configs["delete"].stored()["enabled"] is None
    assert configs["query"].stored()["enabled"] == 0
    assert configs["update"].stored()["summary"] == Token("summary#2")


@pytest.mark.parametrize("enabled", [pytest.param(None, id="none"), pytest.param(0, id="zero"),
                                     pytest.param("", id="empty-string")])
def test_only_false_itself_switches_off(tc: ModuleType, collab: Collaborators,
                                        enabled: Any) -> None:
    config = Config(**unset(enabled=enabled))
    create(tc, read_router=config)
    values = config.values()
    assert values["enabled"] is enabled
    assert values["summary"] == "read - 读取 " and values["auth_act"] == "read"


def test_switched_off_configuration_is_passed_on_untouched(tc: ModuleType,
                                                           collab: Collaborators) -> None:
    config = TracingConfig(collab.log, "off", unset(enabled=False))
    create(tc, delete_router=config)
    assert [e for e in collab.log if e[0] in ("get", "set")] == [("get", "off", "enabled")]
    assert collab.controller_kwargs["delete_router"] is config
    assert config.stored() == unset(enabled=False)
    assert len(collab.router_config.calls) == 5


class Untestable:
    """A value that refuses truth tests and comparisons: the merge may only test identity."""

    def __bool__(self) -> bool:
        raise AssertionError("truth-tested")

    def __eq__(self, other: object) -> bool:
        raise AssertionError("compared")

    __hash__ = object.__hash__


def test_merge_tests_identity_only(tc: ModuleType, collab: Collaborators) -> None:
    odd = Untestable()
    config = Config(**unset(enabled=odd, auth=odd, message=odd))
    create(tc, create_router=config)
    values = config.values()
    assert values["enabled"] is odd and values["auth"] is odd and values["message"] is odd
    assert values["summary"] == "create - 创建"


def test_falsy_set_values_are_kept(tc: ModuleType, collab: Collaborators) -> None:
    kept = {"auth": False, "auth_role": "", "auth_obj": 0, "auth_act": "", "message": "",
            "summary": []}
    config = Config(**unset(**kept))
    create(tc, query_router=config)
    values = config.values()
    for name, want in kept.items():
        assert values[name] is want, name


def test_same_configuration_for_two_operations(tc: ModuleType, collab: Collaborators) -> None:
    config = Config(**unset())
    create(tc, create_router=config, update_router=config)
    kw = collab.controller_kwargs
    assert kw["create_router"] is config and kw["update_router"] is config
    assert config.values() == ex.default_config("create")
    assert kw["read_router"] is collab.router_config.results[2]


def test_configuration_reused_in_a_second_call_keeps_the_first_calls_values(
        tc: ModuleType, collab: Collaborators) -> None:
    config = Config(**unset())
    create(tc, read_router=config)
    create(tc, create_router=config)
    assert config.values() == ex.default_config("read")


def test_defaults_built_for_every_operation_whatever_is_passed(tc: ModuleType,
                                                               collab: Collaborators) -> None:
    configs = {name: Config(**unset(enabled=False)) for name in ROUTER_ARGS}
    create(tc, **configs)
    assert collab.log == [("AuthRouter",), *[("RouterConfig", op) for op in ex.OPERATIONS],
                          ("GenericController",)]
    for name in ROUTER_ARGS:
        assert collab.controller_kwargs[name] is configs[name]
        assert configs[name].values() == unset(enabled=False)


def test_unused_defaults_and_the_controller_are_released(tc: ModuleType) -> None:
    collab = Collaborators()
    collab.router_config.keep_results = False
    configs = {name: Config(**unset()) for name in ROUTER_ARGS[:3]}
    with rebound(tc, **collab.by_name):
        result = create(tc, **configs)
    del configs
    assert [ref() is None for ref in collab.router_config.result_refs] == [True] * 3 + [False] * 2
    assert collab.generic_controller.result_refs[0]() is None
    assert result is collab.auth_router.results[0]


def test_result_is_the_router_not_the_controller(tc: ModuleType, collab: Collaborators) -> None:
    result = create(tc)
    assert result is collab.auth_router.results[0]
    assert collab.generic_controller.result_refs[0]() is None


def test_router_config_rebound_is_used(tc: ModuleType, collab: Collaborators) -> None:
    other = Collaborators()
    with rebound(tc, RouterConfig=other.router_config):
        create(tc)
    assert len(other.router_config.calls) == 5 and not collab.router_config.calls


@pytest.mark.parametrize(("name", "line"), [
    pytest.param("RouterConfig", ex.LINE_OPERATION["create"], id="router-config"),
    pytest.param("GenericController", ex.LINE_GENERIC_CONTROLLER, id="generic-controller"),
])
def test_collaborator_found_among_builtins_or_nowhere(tc: ModuleType, collab: Collaborators,
                                                      name: str, line: int) -> None:
    recorder = collab.by_name[name]
    with rebound(tc, **{name: MISSING, f"builtins__{name}": recorder}):
        create(tc)
    assert recorder.calls
    config = Config(**unset())
    before = len(collab.log)
    with (rebound(tc, **{name: MISSING, f"builtins__{name}": MISSING}),
          pytest.raises(NameError) as info):
        create(tc, create_router=config)
    assert str(info.value) == f"name '{name}' is not defined"
    assert module_entries(info.value) == [(ex.CREATE, line)]
    assert collab.log[before:] == ([("AuthRouter",)] if name == "RouterConfig" else
                                   [("AuthRouter",), *[("RouterConfig", op)
                                                       for op in ex.OPERATIONS]])
    if name == "RouterConfig":
        assert config.values() == unset()


def test_configuration_lacking_an_attribute(tc: ModuleType, collab: Collaborators) -> None:
    values = unset()
    del values["summary"]
    config = TracingConfig(collab.log, "read", values)
    with pytest.raises(AttributeError) as info:
        create(tc, read_router=config)
    assert module_entries(info.value) == [(ex.CREATE, ex.LINE_OPERATION["read"]),
                                          (ex.MERGE, ex.LINE_MERGE_ATTR["summary"])]
    assert config.stored() == {k: v for k, v in ex.default_config("read").items()
                               if k != "summary"}
    assert not collab.generic_controller.calls
    assert [e[0] for e in collab.log if e[0] in ("RouterConfig", "GenericController")] == \
        ["RouterConfig"] * 3


def test_names_resolved_at_each_use(tc: ModuleType, collab: Collaborators) -> None:
    """Rebinding a collaborator during the call affects the very next lookup of that name."""
    later = Collaborators()

    def rebind_on_second_call(n: int, kwargs: dict[str, Any]) -> Any:
        if n == 2:
            tc.RouterConfig = later.router_config
        return None

    def rebind_controller(n: int, kwargs: dict[str, Any]) -> Any:
        tc.GenericController = later.generic_controller
        return None

    collab.router_config.hook = rebind_on_second_call
    collab.auth_router.hook = rebind_controller
    create(tc)
    assert [c.kwargs["auth_act"] for c in collab.router_config.calls] == ["create", "update"]
    assert [c.kwargs["auth_act"] for c in later.router_config.calls] == ["read", "delete", "query"]
    assert not collab.generic_controller.calls and len(later.generic_controller.calls) == 1
