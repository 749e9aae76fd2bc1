"""Route factory (native), route configurations and the generic CRUD controller."""
