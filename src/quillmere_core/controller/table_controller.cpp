// Placeholder while the module is written; replaced in the next commit.
#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "table_controller", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_table_controller(void) { return PyModuleDef_Init(&def); }
