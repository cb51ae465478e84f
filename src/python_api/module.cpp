#define PY_SSIZE_T_CLEAN
#include <Python.h>

static PyModuleDef core_module = {PyModuleDef_HEAD_INIT, "_core", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

PyMODINIT_FUNC PyInit__core(void) { return PyModule_Create(&core_module); }
