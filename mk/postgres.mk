# The PostgreSQL tests start a throw-away server of their own from Debian's binaries
# (tests/pg_server.py); they need only the package installed.
TEST_SYSTEM_PACKAGES += postgresql
# tc, with which the tests make the server's network go silent.
TEST_SYSTEM_PACKAGES += iproute2
