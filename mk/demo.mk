# The demo, the command line and the docs page test. The browser test drives Debian's Chromium
# through its matching driver; nothing is downloaded outside Debian and PyPI.
SYSTEM_PACKAGES += chromium chromium-driver
