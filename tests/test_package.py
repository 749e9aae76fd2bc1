import importlib


def test_collaborators_import() -> None:
    for name in ("controller.router_config", "controller.generic_controller", "auth.auth_router", "type.var"):
        importlib.import_module(f"quillmere_core.{name}")
