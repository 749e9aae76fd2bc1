# The PostgreSQL tests start a throw-away server of their own from Debian's binaries
# (tests/pg_server.py); they need only the package installed.
TEST_SYSTEM_PACKAGES += postgresql
# tc, with which the tests make the server's network go silent; pgbouncer, a pooler before it.
TEST_SYSTEM_PACKAGES += iproute2 pgbouncer
