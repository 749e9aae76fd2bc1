"""Authentication and authorisation of routes."""
