"""Model base classes that users subclass."""
