"""Named database configurations and their engines."""
