# The docs page test drives Debian's Chromium through its matching driver; nothing is downloaded
# outside Debian and PyPI.
TEST_SYSTEM_PACKAGES += chromium chromium-driver
