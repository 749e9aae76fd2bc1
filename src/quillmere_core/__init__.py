"""quillmere_core: one call turns a SQLModel table into permission-checked REST routes."""
