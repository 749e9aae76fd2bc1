// quillmere_core.controller.table_controller: AuthController.create, the one call that turns a
// model class into a permission-checked router.
//
// Written against the raw CPython 3.12 C API. The module calls itself "table_controller" wherever
// it names itself, whatever dotted name the import system gives it. It never runs Python source:
// `create` is an instance of a small native function type, wrapped in a classmethod, and the class
// is made by calling `type` with three arguments.
//
// Reading order: constants, the owned-reference type, process state, traceback entries, the
// function type of `create`, binding and type tests, naming defaults, the merge, the factory, the
// create and exec steps, PyInit_table_controller.

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <frameobject.h>
#include <opcode.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <span>
#include <utility>

#include "table_controller_docs.h"

// Exact-type checking of the typed arguments; 0 lets subclasses of str and list through.
#ifndef QUILLMERE_STRICT_TYPES
#define QUILLMERE_STRICT_TYPES 1
#endif

// The version the import-time check compares the running interpreter with. It is the headers'
// own version; tests override it to exercise the mismatch warning without a second interpreter.
#ifndef QUILLMERE_COMPILED_VERSION_HEX
#define QUILLMERE_COMPILED_VERSION_HEX PY_VERSION_HEX
#endif

namespace {

// ---------------------------------------------------------------------------------------------
// The keyword-only parameters of `create`, in signature order: name, annotation string, the
// exact type a value must have besides None (`any`: not tested) and whether the caller must pass
// it. The string ids, `__annotations__`, `__kwdefaults__`, `co_varnames`, the type tests (run in
// this order) and the required checks (also in this order) are all derived from this one table.

#define TC_PARAMS(X)                                            \
    X(model_class, "Type[SQLModelDB]", any, required)           \
    X(create_schema, "Type[SQLModelCreate]", any, optional)     \
    X(update_schema, "Type[SQLModelUpdate]", any, optional)     \
    X(response_schema, "Type[SQLModelResponse]", any, required) \
    X(create_router, "RouterConfig", any, optional)             \
    X(update_router, "RouterConfig", any, optional)             \
    X(read_router, "RouterConfig", any, optional)               \
    X(delete_router, "RouterConfig", any, optional)             \
    X(query_router, "RouterConfig", any, optional)              \
    X(prefix, "Optional[str]", str, optional)                   \
    X(schema_name, "Optional[str]", str, optional)              \
    X(table_name, "Optional[str]", str, optional)               \
    X(tags, "Optional[list]", list, optional)                   \
    X(default_role, "Optional[str]", str, optional)             \
    X(auth_role, "Optional[str]", str, optional)                \
    X(auth_obj, "Optional[str]", str, optional)                 \
    X(auth_act, "Optional[str]", str, optional)                 \
    X(db_config_name, "Optional[str]", str, optional)

// The third and fourth columns of the table.
#define TC_TYPE_any nullptr
#define TC_TYPE_str (&PyUnicode_Type)
#define TC_TYPE_list (&PyList_Type)
#define TC_KIND_required true
#define TC_KIND_optional false

// ---------------------------------------------------------------------------------------------
// Interned strings: first the parameter names (so a parameter's index is also the index of its
// name), then `cls` and the module's other texts, then one annotation string per parameter.

#define TC_STRINGS(X)                                                                         \
    X(cls, "cls")                                                                             \
    X(enabled, "enabled")                                                                     \
    X(message, "message")                                                                     \
    X(summary, "summary")                                                                     \
    X(auth, "auth")                                                                           \
    X(auth_router, "auth_router")                                                             \
    X(AuthRouter, "AuthRouter")                                                               \
    X(RouterConfig, "RouterConfig")                                                           \
    X(GenericController, "GenericController")                                                 \
    X(Type, "Type")                                                                           \
    X(Optional, "Optional")                                                                   \
    X(SQLModelDB, "SQLModelDB")                                                               \
    X(SQLModelCreate, "SQLModelCreate")                                                       \
    X(SQLModelUpdate, "SQLModelUpdate")                                                       \
    X(SQLModelResponse, "SQLModelResponse")                                                   \
    X(typing, "typing")                                                                       \
    X(generic_controller, "generic_controller")                                               \
    X(router_config, "router_config")                                                         \
    X(auth_auth_router, "auth.auth_router")                                                   \
    X(type_var, "type.var")                                                                   \
    X(empty, "")                                                                              \
    X(slash, "/")                                                                             \
    X(dot, ".")                                                                               \
    X(table, "table")                                                                         \
    X(none_text, "None")                                                                      \
    X(v1, "/v1/")                                                                             \
    X(add_note, "add_note")                                                                   \
    X(builtins, "builtins")                                                                   \
    X(dunder_module, "__module__")                                                            \
    X(dunder_qualname, "__qualname__")                                                        \
    X(dunder_doc, "__doc__")                                                                  \
    X(dunder_name, "__name__")                                                                \
    X(dunder_test, "__test__")                                                                \
    X(create, "create")                                                                       \
    X(update, "update")                                                                       \
    X(read, "read")                                                                           \
    X(delete_, "delete")                                                                      \
    X(query, "query")                                                                         \
    X(AuthController, "AuthController")                                                       \
    X(AuthController_create, "AuthController.create")                                         \
    X(table_controller, "table_controller")                                                   \
    X(file_name, "table_controller.cpp")                                                      \
    X(apply_route_config, "_apply_route_config")                                              \
    X(apply_route_config_qualname, "AuthController.create.<locals>._apply_route_config")      \
    X(router, "router")                                                                       \
    X(default_router, "default_router")                                                       \
    X(local_schema_name1, "_schema_name1")                                                    \
    X(local_schema_name2, "_schema_name2")                                                    \
    X(local_prefix, "_prefix")                                                                \
    X(local_tag, "_tag")                                                                      \
    X(local_default_role, "_default_role")                                                    \
    X(local_auth_obj, "_auth_obj")                                                            \
    X(local_create_router, "_create_router")                                                  \
    X(local_update_router, "_update_router")                                                  \
    X(local_read_router, "_read_router")                                                      \
    X(local_delete_router, "_delete_router")                                                  \
    X(local_query_router, "_query_router")                                                    \
    X(msg_create, "创建成功")                                                                 \
    X(msg_update, "更新成功")                                                                 \
    X(msg_read, "获取成功")                                                                   \
    X(msg_delete, "删除成功")                                                                 \
    X(msg_query, "查询成功")                                                                  \
    X(sum_create, "create - 创建")                                                            \
    X(sum_update, "update - 更新")                                                            \
    X(sum_read, "read - 读取 ")                                                               \
    X(sum_delete, "delete - 删除")                                                            \
    X(sum_query, "query - 查询")                                                              \
    X(subclass_note,                                                                          \
      "Argument checking is stricter than PEP 484 and refuses subclasses of built-in types. " \
      "To pass subclasses, build the module with the CMake option QUILLMERE_STRICT_TYPES "    \
      "switched off (pip install . -Ccmake.define.QUILLMERE_STRICT_TYPES=OFF).")

#define TC_PARAM_ENUM(id, annotation, type, kind) s_##id,
#define TC_ENUM(id, text) s_##id,
#define TC_ANNOTATION_ENUM(id, annotation, type, kind) s_annotation_##id,
enum Str : int {
    TC_PARAMS(TC_PARAM_ENUM) TC_STRINGS(TC_ENUM) TC_PARAMS(TC_ANNOTATION_ENUM) s_count
};
#undef TC_PARAM_ENUM
#undef TC_ENUM
#undef TC_ANNOTATION_ENUM

#define TC_PARAM_TEXT(id, annotation, type, kind) #id,
#define TC_TEXT(id, text) text,
#define TC_ANNOTATION_TEXT(id, annotation, type, kind) annotation,
constexpr const char* kStrText[s_count] = {
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the note is one split literal
    TC_PARAMS(TC_PARAM_TEXT) TC_STRINGS(TC_TEXT) TC_PARAMS(TC_ANNOTATION_TEXT)};
#undef TC_PARAM_TEXT
#undef TC_TEXT
#undef TC_ANNOTATION_TEXT

struct Param {
    Str name;
    Str annotation;
    PyTypeObject* type;  // nullptr: any value is accepted
    bool required;
};

constexpr Param kParams[] = {
#define TC_PARAM(id, annotation, type, kind) \
    {s_##id, s_annotation_##id, TC_TYPE_##type, TC_KIND_##kind},
    TC_PARAMS(TC_PARAM)
#undef TC_PARAM
};
#undef TC_TYPE_any
#undef TC_TYPE_str
#undef TC_TYPE_list
#undef TC_KIND_required
#undef TC_KIND_optional

constexpr int kParamCount = static_cast<int>(std::size(kParams));
constexpr int kClsIndex = s_cls;  // binding keeps `cls` in the slot after the parameters
static_assert(kClsIndex == kParamCount, "cls follows the keyword-only parameters");

constexpr bool names_are_indices() {
    for (int i = 0; i < kParamCount; ++i) {
        if (kParams[i].name != i) return false;
    }
    return true;
}
static_assert(names_are_indices(), "binding indexes its values by a parameter's name");

// Binding reports the first required parameter that was not passed; with no keywords at all,
// that is the first of them.
constexpr Str first_required() {
    for (const Param& p : kParams) {
        if (p.required) return p.name;
    }
    return s_count;
}
constexpr Str kFirstRequired = first_required();
static_assert(kFirstRequired != s_count, "create has a required parameter");

// Made once, at the first exec, and kept for the life of the process: no hook releases them.
PyObject* g_str[s_count];

inline PyObject* S(Str s) noexcept {
    return g_str[s];
}

// ---------------------------------------------------------------------------------------------
// Owned references. Every reference the module takes is held by a `ref`; `release()` hands one
// back to CPython. Process-lifetime objects are kept as plain pointers on purpose: a destructor
// running after interpreter finalisation would touch freed memory.

class ref {
public:
    ref() noexcept = default;
    static ref steal(PyObject* p) noexcept { return ref(p); }
    static ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return ref(p);
    }
    ref(ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ref& operator=(ref&& other) noexcept {
        ref old(std::exchange(p_, std::exchange(other.p_, nullptr)));
        return *this;
    }
    ref(const ref&) = delete;
    ref& operator=(const ref&) = delete;
    ~ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// Takes the pending exception out for the guard's lifetime and puts it back after, so work in
// between runs with no exception set (and the exception keeps its traceback).
class pending_exception {
public:
    pending_exception() noexcept : exc_(ref::steal(PyErr_GetRaisedException())) {}
    ~pending_exception() {
        if (exc_) PyErr_SetRaisedException(exc_.release());
    }
    // Drop the saved exception: something that failed meanwhile replaces it.
    void discard() noexcept { exc_ = ref(); }
    pending_exception(const pending_exception&) = delete;
    pending_exception& operator=(const pending_exception&) = delete;

private:
    ref exc_;
};

// ---------------------------------------------------------------------------------------------
// Process-wide state: the module can be initialised once per process, in one interpreter.

struct ProcessState {
    int64_t first_interpreter = -1;  // set by the first create step, never reset
    PyObject* module = nullptr;      // the module exec is filling or has filled
    PyObject* globals = nullptr;     // that module's dict
    bool strings_made = false;
    PyObject* kw_auth_router = nullptr;         // keyword names of the AuthRouter call
    PyObject* kw_router_config = nullptr;       // ... of the RouterConfig calls
    PyObject* kw_generic_controller = nullptr;  // ... of the GenericController call
    PyObject* class_doc = nullptr;
    PyObject* create_doc = nullptr;
    PyObject* create_code = nullptr;
    PyObject* merge_code = nullptr;
    PyTypeObject* function_type = nullptr;
};

ProcessState g;

// ---------------------------------------------------------------------------------------------
// Traceback entries. The module's functions have no interpreter frames, so each failure adds a
// synthetic one naming the function, the source file and the line of the failing step.

enum class Fn : int { create, merge, init };
constexpr const char* kFnName[] = {
    "table_controller.AuthController.create",
    "table_controller.AuthController.create._apply_route_config",
    "init table_controller",
};
constexpr const char kFileName[] = "table_controller.cpp";

// The lines are not lines of this file. Each entry reports the line that its step has in the
// module's Python-level layout, the same in every build of the module: the import rows at lines
// 9 to 14, `class AuthController` at 17, `def create` at 27 (its binding), the naming defaults
// from 89, the nested `_apply_route_config` at 106 with one line per merged attribute, and one
// line per operation. Callers match tracebacks against these numbers, so they are part of the
// module's interface (the tests hold the same table) and never follow edits here.
#define TC_LINES(X)                                                  \
    /* exec */                                                       \
    X(exec_setup, 1) /* sys.modules entry, code objects, __test__ */ \
    X(import_typing, 9)                                              \
    X(import_generic_controller, 11)                                 \
    X(import_router_config, 12)                                      \
    X(import_auth_router, 13)                                        \
    X(import_type_var, 14)                                           \
    X(make_class, 17)                                                \
    X(make_create, 27)                                               \
    /* create */                                                     \
    X(binding, 27)                                                   \
    X(schema_name1, 89)                                              \
    X(schema_name2, 90)                                              \
    X(prefix, 91)                                                    \
    X(tag, 92)                                                       \
    X(default_role, 93)                                              \
    X(auth_obj, 94)                                                  \
    X(auth_router, 96)                                               \
    X(op_create, 121)                                                \
    X(op_update, 125)                                                \
    X(op_read, 129)                                                  \
    X(op_delete, 133)                                                \
    X(op_query, 137)                                                 \
    X(generic_controller, 142)                                       \
    /* the merge */                                                  \
    X(merge_first, 106)                                              \
    X(merge_enabled, 109)                                            \
    X(merge_auth, 112)                                               \
    X(merge_auth_role, 113)                                          \
    X(merge_auth_obj, 114)                                           \
    X(merge_auth_act, 115)                                           \
    X(merge_message, 116)                                            \
    X(merge_summary, 117)

namespace line {
#define TC_LINE(id, number) constexpr int id = number;
TC_LINES(TC_LINE)
#undef TC_LINE
#define TC_LINE_NUMBER(id, number) number,
constexpr int max = std::max({TC_LINES(TC_LINE_NUMBER)});  // sizes the cache of entry code
#undef TC_LINE_NUMBER
}  // namespace line

// Entry code objects are reused: one per function and line, made on first use.
PyObject* g_entry_code[3][line::max + 1];

// Adds one entry to the pending exception's traceback. The exception stays aside until the
// entry's frame exists: making a frame looks `__builtins__` up in the globals, and with an
// exception pending a missing key would read as a failure and the entry would be lost. A
// failure while making the entry replaces the pending exception and adds nothing.
void add_traceback(Fn fn, int lineno, PyObject* globals) noexcept {
    ref frame;
    {
        pending_exception saved;
        PyObject*& code = g_entry_code[static_cast<int>(fn)][lineno];
        if (code == nullptr) {
            code = reinterpret_cast<PyObject*>(
                PyCode_NewEmpty(kFileName, kFnName[static_cast<int>(fn)], lineno));
            if (code == nullptr) {
                saved.discard();
                return;
            }
        }
        // With no instructions run, the frame's line is the code's first line: the step's line.
        frame = ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code), globals, nullptr)));
        if (!frame) {
            saved.discard();
            return;
        }
    }
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

// ---------------------------------------------------------------------------------------------
// The function type of `create`: just enough of a function for introspection (signature,
// docstring, code) with a vectorcall entry that binds the call itself.

struct CreateFunction {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* kwdefaults;
    PyObject* annotations;
    PyObject* code;
    PyObject* globals;
};

inline CreateFunction* as_function(PyObject* self) noexcept {
    return reinterpret_cast<CreateFunction*>(self);
}

PyObject* create_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept;

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    CreateFunction* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->annotations);
    Py_VISIT(f->code);
    Py_VISIT(f->globals);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    CreateFunction* f = as_function(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->code);
    Py_CLEAR(f->globals);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    PyObject_ClearWeakRefs(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<native function %U at %p>", as_function(self)->qualname, self);
}

// Attribute access. Getters return None for an attribute that was deleted.
PyObject* get_slot(PyObject* value) noexcept {
    return Py_NewRef(value ? value : Py_None);
}

int set_slot(PyObject** slot, PyObject* value) noexcept {
    Py_XSETREF(*slot, Py_XNewRef(value));
    return 0;
}

PyObject* get_name(PyObject* self, void*) noexcept {
    return get_slot(as_function(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) noexcept {
    return get_slot(as_function(self)->qualname);
}
PyObject* get_code(PyObject* self, void*) noexcept {
    return get_slot(as_function(self)->code);
}
PyObject* get_globals(PyObject* self, void*) noexcept {
    return get_slot(as_function(self)->globals);
}
PyObject* get_defaults(PyObject*, void*) noexcept {
    Py_RETURN_NONE;
}
PyObject* get_module(PyObject* self, void*) noexcept {
    return get_slot(as_function(self)->module);
}
int set_module(PyObject* self, PyObject* value, void*) noexcept {
    return set_slot(&as_function(self)->module, value);
}
PyObject* get_doc(PyObject* self, void*) noexcept {
    return get_slot(as_function(self)->doc);
}
int set_doc(PyObject* self, PyObject* value, void*) noexcept {
    return set_slot(&as_function(self)->doc, value);
}
PyObject* get_kwdefaults(PyObject* self, void*) noexcept {
    return get_slot(as_function(self)->kwdefaults);
}
// As for Python functions: introspection relies on these being dicts (or None for defaults).
int set_kwdefaults(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    return set_slot(&as_function(self)->kwdefaults, value);
}
PyObject* get_annotations(PyObject* self, void*) noexcept {
    CreateFunction* f = as_function(self);
    if (f->annotations == nullptr) {
        f->annotations = PyDict_New();
        if (f->annotations == nullptr) return nullptr;
    }
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value == Py_None) value = nullptr;
    if (value != nullptr && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    return set_slot(&as_function(self)->annotations, value);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(CreateFunction, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "table_controller.native_function",
    sizeof(CreateFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_MANAGED_WEAKREF | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// ---------------------------------------------------------------------------------------------
// Binding and type tests.

constexpr int kNoMatch = -1;
constexpr int kNotString = -2;
constexpr int kMatchError = -3;

// The parameter (0..17, or kClsIndex) that a keyword name names. Names written in a call are
// interned, so pointers are compared first.
int match_keyword(PyObject* name) noexcept {
    for (int i = 0; i <= kClsIndex; ++i) {
        if (name == g_str[i]) return i;
    }
    if (PyUnicode_CheckExact(name)) {
        for (int i = 0; i <= kClsIndex; ++i) {
            if (PyUnicode_Compare(name, g_str[i]) == 0) return i;
        }
        return kNoMatch;
    }
    if (!PyUnicode_Check(name)) return kNotString;
    // A str subclass may define its own equality; it runs, and may fail.
    for (int i = 0; i <= kClsIndex; ++i) {
        int eq = PyObject_RichCompareBool(name, g_str[i], Py_EQ);
        if (eq < 0) return kMatchError;
        if (eq) return i;
    }
    return kNoMatch;
}

PyObject* positional_count_error(Py_ssize_t given) noexcept {
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 "create", "exactly", static_cast<Py_ssize_t>(1), "", given);
    return nullptr;
}

PyObject* missing_argument_error(Str param) noexcept {
    PyErr_Format(PyExc_TypeError, "%s() needs keyword-only argument %U", "create", S(param));
    return nullptr;
}

// Raises the type error for a value of the wrong type; a subclass of the expected type also
// gets a note saying how to let subclasses through.
void raise_type_error(const char* param, PyTypeObject* expected, PyObject* value) noexcept {
    PyErr_Format(PyExc_TypeError,
                 "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", param,
                 expected->tp_name, Py_TYPE(value)->tp_name);
    if (!PyType_IsSubtype(Py_TYPE(value), expected)) return;
    ref exc = ref::steal(PyErr_GetRaisedException());
    ref result =
        ref::steal(PyObject_CallMethodOneArg(exc.get(), S(s_add_note), S(s_subclass_note)));
    if (!result) PyErr_Clear();  // the error stands without its note
    PyErr_SetRaisedException(exc.release());
}

bool check_types(PyObject* const* values) noexcept {
    for (const Param& p : kParams) {
        if (p.type == nullptr) continue;
        PyObject* v = values[p.name];
#if QUILLMERE_STRICT_TYPES
        if (v == Py_None || Py_IS_TYPE(v, p.type)) continue;
#else
        if (v == Py_None || PyObject_TypeCheck(v, p.type)) continue;
#endif
        raise_type_error(kStrText[p.name], p.type, v);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Collaborators: names are resolved at each use, in the module's globals, then in builtins.

ref resolve(PyObject* globals, Str name) noexcept {
    PyObject* found = PyDict_GetItemWithError(globals, S(name));
    if (found) return ref::borrow(found);
    if (PyErr_Occurred()) return {};
    ref builtins = ref::steal(PyImport_GetModule(S(s_builtins)));
    if (builtins) {
        ref value = ref::steal(PyObject_GetAttr(builtins.get(), S(name)));
        if (value) return value;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
        PyErr_Clear();
    } else if (PyErr_Occurred()) {
        return {};
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", S(name));
    return {};
}

// Calls a collaborator by name with keyword arguments only.
template <size_t N>
ref call_collaborator(PyObject* globals, Str name, PyObject* kwnames,
                      PyObject* const (&values)[N]) noexcept {
    ref callable = resolve(globals, name);
    if (!callable) return {};
    // One spare slot in front lets a bound method prepend its object without copying.
    PyObject* argv[N + 1];
    argv[0] = nullptr;
    for (size_t i = 0; i < N; ++i) argv[i + 1] = values[i];
    return ref::steal(
        PyObject_Vectorcall(callable.get(), argv + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// ---------------------------------------------------------------------------------------------
// Naming defaults.

// The interpreter's truth test, short-cut for the exact types that binding lets through.
int is_given(PyObject* v) noexcept {
    if (v == Py_None) return 0;
    if (PyUnicode_CheckExact(v)) return PyUnicode_GET_LENGTH(v) != 0;
    if (PyList_CheckExact(v)) return PyList_GET_SIZE(v) != 0;
    return PyObject_IsTrue(v);
}

// `given ? value + suffix : ""`; -1 when the truth test or the concatenation fails.
int suffixed_or_empty(PyObject* value, Str suffix, ref& out) noexcept {
    int given = is_given(value);
    if (given < 0) return -1;
    out = given ? ref::steal(PyUnicode_Concat(value, S(suffix))) : ref::borrow(S(s_empty));
    return out ? 0 : -1;
}

// ---------------------------------------------------------------------------------------------
// The merge of a caller's route configuration with the operation's default.

// The attributes the merge fills, in the order it visits them, each with the line of its entry.
struct MergedAttr {
    Str name;
    int lineno;
};
constexpr MergedAttr kMergedAttrs[] = {
    {s_auth, line::merge_auth},         {s_auth_role, line::merge_auth_role},
    {s_auth_obj, line::merge_auth_obj}, {s_auth_act, line::merge_auth_act},
    {s_message, line::merge_message},   {s_summary, line::merge_summary},
};

ref merge_fail(int lineno, PyObject* globals) noexcept {
    add_traceback(Fn::merge, lineno, globals);
    return {};
}

// Returns the configuration the operation uses: the default when the caller gave none, else the
// caller's own object with its unset (None) attributes filled in place from the default.
ref apply_route_config(PyObject* router, PyObject* default_router, PyObject* globals) noexcept {
    if (router == Py_None) return ref::borrow(default_router);
    ref enabled = ref::steal(PyObject_GetAttr(router, S(s_enabled)));
    if (!enabled) return merge_fail(line::merge_enabled, globals);
    if (enabled.get() == Py_False) return ref::borrow(router);
    for (const MergedAttr& attr : kMergedAttrs) {
        ref first = ref::steal(PyObject_GetAttr(router, S(attr.name)));
        if (!first) return merge_fail(attr.lineno, globals);
        PyObject* source = first.get() != Py_None ? router : default_router;
        ref value = ref::steal(PyObject_GetAttr(source, S(attr.name)));
        if (!value || PyObject_SetAttr(router, S(attr.name), value.get()) < 0) {
            return merge_fail(attr.lineno, globals);
        }
    }
    return ref::borrow(router);
}

// ---------------------------------------------------------------------------------------------
// The factory: naming defaults, the router, five route configurations, the controller.

struct Operation {
    Str argument;
    Str message;
    Str summary;
    Str action;
    int lineno;
};
constexpr Operation kOperations[] = {
    {s_create_router, s_msg_create, s_sum_create, s_create, line::op_create},
    {s_update_router, s_msg_update, s_sum_update, s_update, line::op_update},
    {s_read_router, s_msg_read, s_sum_read, s_read, line::op_read},
    {s_delete_router, s_msg_delete, s_sum_delete, s_delete_, line::op_delete},
    {s_query_router, s_msg_query, s_sum_query, s_query, line::op_query},
};

PyObject* fail(int lineno, PyObject* globals) noexcept {
    add_traceback(Fn::create, lineno, globals);
    return nullptr;
}

// Runs the body of `create` with bound values (borrowed, indexed by parameter).
PyObject* factory(PyObject* const* v, PyObject* globals) noexcept {
    PyObject* schema_name = v[s_schema_name];
    PyObject* table_name = v[s_table_name];
    // A missing table name is written out as "None", not left out.
    PyObject* table_piece = table_name == Py_None ? S(s_none_text) : table_name;

    ref schema_name1, schema_name2;
    if (suffixed_or_empty(schema_name, s_slash, schema_name1) < 0) {
        return fail(line::schema_name1, globals);
    }
    if (suffixed_or_empty(schema_name, s_dot, schema_name2) < 0) {
        return fail(line::schema_name2, globals);
    }

    ref prefix;
    int given = is_given(v[s_prefix]);
    if (given < 0) return fail(line::prefix, globals);
    if (given) {
        prefix = ref::borrow(v[s_prefix]);
    } else {
        ref pieces = ref::steal(PyTuple_Pack(3, S(s_v1), schema_name1.get(), table_piece));
        if (!pieces) return fail(line::prefix, globals);
        prefix = ref::steal(PyUnicode_Join(S(s_empty), pieces.get()));
        if (!prefix) return fail(line::prefix, globals);
    }

    ref tag;
    given = is_given(v[s_tags]);
    if (given < 0) return fail(line::tag, globals);
    if (given) {
        tag = ref::borrow(v[s_tags]);
    } else {
        ref text = ref::steal(PyUnicode_Concat(schema_name2.get(), S(s_table)));
        if (!text) return fail(line::tag, globals);
        tag = ref::steal(PyList_New(1));
        if (!tag) return fail(line::tag, globals);
        PyList_SET_ITEM(tag.get(), 0, text.release());
    }

    given = is_given(v[s_default_role]);
    if (given < 0) return fail(line::default_role, globals);
    // Without a default role the schema name stands in, exactly as passed (None included).
    PyObject* default_role = given ? v[s_default_role] : schema_name;

    ref auth_obj;
    given = is_given(v[s_auth_obj]);
    if (given < 0) return fail(line::auth_obj, globals);
    if (given) {
        auth_obj = ref::borrow(v[s_auth_obj]);
    } else {
        auth_obj = ref::steal(PyUnicode_Concat(schema_name2.get(), table_piece));
        if (!auth_obj) return fail(line::auth_obj, globals);
    }

    PyObject* const router_args[] = {prefix.get(), tag.get(),      v[s_db_config_name],
                                     default_role, v[s_auth_role], auth_obj.get(),
                                     v[s_auth_act]};
    ref auth_router = call_collaborator(globals, s_AuthRouter, g.kw_auth_router, router_args);
    if (!auth_router) return fail(line::auth_router, globals);

    ref merged[std::size(kOperations)];
    for (size_t i = 0; i < std::size(kOperations); ++i) {
        const Operation& op = kOperations[i];
        PyObject* const config_args[] = {Py_True, S(op.message), S(op.summary), Py_True,
                                         Py_None, Py_None,       S(op.action)};
        ref default_config =
            call_collaborator(globals, s_RouterConfig, g.kw_router_config, config_args);
        if (!default_config) return fail(op.lineno, globals);
        merged[i] = apply_route_config(v[op.argument], default_config.get(), globals);
        if (!merged[i]) return fail(op.lineno, globals);
    }

    PyObject* const controller_args[] = {
        auth_router.get(),    v[s_model_class], v[s_create_schema], v[s_update_schema],
        v[s_response_schema], merged[0].get(),  merged[1].get(),    merged[2].get(),
        merged[3].get(),      merged[4].get()};
    ref controller =
        call_collaborator(globals, s_GenericController, g.kw_generic_controller, controller_args);
    if (!controller) return fail(line::generic_controller, globals);
    return auth_router.release();
}

// Binds a call to `cls` and the eighteen keyword-only parameters, tests the typed ones, and runs
// the factory. Values stay borrowed: the caller's argument vector keeps them alive for the call.
PyObject* create_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) noexcept {
    PyObject* globals = as_function(callable)->globals;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    if (nkw == 0) {
        if (nargs == 1)
            missing_argument_error(kFirstRequired);
        else
            positional_count_error(nargs);
        return fail(line::binding, globals);
    }
    if (nargs >= 2) {
        positional_count_error(nargs);
        return fail(line::binding, globals);
    }

    PyObject* values[kParamCount + 1] = {};  // the parameters, then cls
    if (nargs == 1) values[kClsIndex] = args[0];
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        int index = match_keyword(name);
        if (index == kMatchError) return fail(line::binding, globals);
        if (index == kNotString) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", "create");
            return fail(line::binding, globals);
        }
        if (index == kNoMatch || values[index] != nullptr) {
            // The first name that opens no parameter ends the binding.
            if (index == kClsIndex) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                             "create", name);
            } else {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                             "create", name);
            }
            return fail(line::binding, globals);
        }
        values[index] = args[nargs + i];
    }
    if (values[kClsIndex] == nullptr) {
        positional_count_error(0);
        return fail(line::binding, globals);
    }
    for (const Param& p : kParams) {
        if (p.required && values[p.name] == nullptr) {
            missing_argument_error(p.name);
            return fail(line::binding, globals);
        }
    }
    // Left-out parameters are None by a fixed rule; __kwdefaults__ is for introspection only.
    for (int i = 0; i < kParamCount; ++i) {
        if (values[i] == nullptr) values[i] = Py_None;
    }
    if (!check_types(values)) return nullptr;  // a type error carries no entry
    return factory(values, globals);
}

// ---------------------------------------------------------------------------------------------
// Constants made by exec: strings, keyword-name tuples, docstrings.

ref make_tuple(std::span<const Str> items) noexcept {
    ref tuple = ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) return {};
    Py_ssize_t i = 0;
    for (Str s : items) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(S(s)));
    return tuple;
}

ref make_tuple(std::initializer_list<Str> items) noexcept {
    return make_tuple(std::span<const Str>(items.begin(), items.size()));
}

int make_constants() noexcept {
    if (g.strings_made) return 0;
    for (int i = 0; i < s_count; ++i) {
        if (g_str[i] == nullptr) {
            g_str[i] = PyUnicode_InternFromString(kStrText[i]);
            if (g_str[i] == nullptr) return -1;
        }
    }
    ref kw_router = make_tuple(
        {s_prefix, s_tags, s_db_config_name, s_default_role, s_auth_role, s_auth_obj, s_auth_act});
    ref kw_config =
        make_tuple({s_enabled, s_message, s_summary, s_auth, s_auth_role, s_auth_obj, s_auth_act});
    ref kw_controller = make_tuple({s_auth_router, s_model_class, s_create_schema, s_update_schema,
                                    s_response_schema, s_create_router, s_update_router,
                                    s_read_router, s_delete_router, s_query_router});
    ref class_doc = ref::steal(PyUnicode_DecodeUTF8(kClassDoc, sizeof(kClassDoc) - 1, nullptr));
    ref create_doc = ref::steal(PyUnicode_DecodeUTF8(kCreateDoc, sizeof(kCreateDoc) - 1, nullptr));
    if (!kw_router || !kw_config || !kw_controller || !class_doc || !create_doc) return -1;
    g.kw_auth_router = kw_router.release();
    g.kw_router_config = kw_config.release();
    g.kw_generic_controller = kw_controller.release();
    g.class_doc = class_doc.release();
    g.create_doc = create_doc.release();
    g.strings_made = true;
    return 0;
}

// `__code__` is there for introspection, but nothing keeps a caller from running it (wrapped in
// a new Python function and called). An empty body would run off its end and crash the
// interpreter, so both code objects hold the instructions of `raise TypeError(message)`, in the
// layout of the headers' CPython (3.12), with the class and the message as constants so that
// running them looks nothing up.
// clang-format off
constexpr unsigned char kRaiseBody[] = {
    RESUME,     0,  // what every code object starts with
    PUSH_NULL,  0,  //
    LOAD_CONST, 0,  // TypeError
    LOAD_CONST, 1,  // the message
    CALL,       1,  //
    CACHE,      0,  // CALL's three inline cache entries
    CACHE,      0,  //
    CACHE,      0,  //
    RAISE_VARARGS, 1,
};
constexpr int kRaiseStackSize = 3;  // NULL, TypeError, message
constexpr int kRaiseCodeUnits = sizeof(kRaiseBody) / 2;
// Every instruction sits on the code's first line: entries of the "no columns" kind with a line
// delta of 0, each covering at most eight code units.
constexpr unsigned char kRaiseLines[] = {
    0x80 | (PY_CODE_LOCATION_INFO_NO_COLUMNS << 3) | (8 - 1),                   0,
    0x80 | (PY_CODE_LOCATION_INFO_NO_COLUMNS << 3) | (kRaiseCodeUnits - 8 - 1), 0,
};
// clang-format on
static_assert(kRaiseCodeUnits > 8 && kRaiseCodeUnits <= 16, "two line table entries");

ref make_code(Str name, Str qualname, int firstlineno, int argcount, int kwonlycount,
              std::span<const Str> varnames) noexcept {
    ref names = make_tuple(varnames);
    ref message = ref::steal(PyUnicode_FromFormat(
        "%U() is native: its code object describes it for introspection and cannot be run",
        S(qualname)));
    if (!names || !message) return {};
    ref consts = ref::steal(PyTuple_Pack(2, PyExc_TypeError, message.get()));
    ref empty_tuple = ref::steal(PyTuple_New(0));
    ref body = ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(kRaiseBody), sizeof(kRaiseBody)));
    ref lines = ref::steal(
        PyBytes_FromStringAndSize(reinterpret_cast<const char*>(kRaiseLines), sizeof(kRaiseLines)));
    ref no_handlers = ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!consts || !empty_tuple || !body || !lines || !no_handlers) return {};
    return ref::steal(reinterpret_cast<PyObject*>(PyUnstable_Code_NewWithPosOnlyArgs(
        argcount, 0, kwonlycount, static_cast<int>(varnames.size()), kRaiseStackSize,
        CO_OPTIMIZED | CO_NEWLOCALS, body.get(), consts.get(), empty_tuple.get(), names.get(),
        empty_tuple.get(), empty_tuple.get(), S(s_file_name), S(name), S(qualname), firstlineno,
        lines.get(), no_handlers.get())));
}

// `cls`, the parameters, then the locals of the body.
#define TC_VARNAME(id, annotation, type, kind) s_##id,
constexpr Str kCreateVarnames[] = {s_cls,                 // the positional parameter
                                   TC_PARAMS(TC_VARNAME)  // the keyword-only ones
                                   s_local_schema_name1,  // the locals of the body
                                   s_local_schema_name2,
                                   s_local_prefix,
                                   s_local_tag,
                                   s_local_default_role,
                                   s_local_auth_obj,
                                   s_auth_router,
                                   s_apply_route_config,
                                   s_local_create_router,
                                   s_local_update_router,
                                   s_local_read_router,
                                   s_local_delete_router,
                                   s_local_query_router};
#undef TC_VARNAME
constexpr Str kMergeVarnames[] = {s_router, s_default_router};

int make_code_objects() noexcept {
    if (g.create_code == nullptr) {
        ref code = make_code(s_create, s_AuthController_create, line::make_create, 1, kParamCount,
                             kCreateVarnames);
        if (!code) return -1;
        g.create_code = code.release();
    }
    if (g.merge_code == nullptr) {
        ref code = make_code(s_apply_route_config, s_apply_route_config_qualname, line::merge_first,
                             2, 0, kMergeVarnames);
        if (!code) return -1;
        g.merge_code = code.release();
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Exec step 8: imports.

// `from <module> import <name>`: the attribute, else the submodule in sys.modules.
ref import_name(PyObject* module, PyObject* name) noexcept {
    ref value = ref::steal(PyObject_GetAttr(module, name));
    if (value) return value;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        ref module_name = ref::steal(PyObject_GetAttr(module, S(s_dunder_name)));
        if (module_name && PyUnicode_Check(module_name.get())) {
            ref dotted = ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
            if (dotted) {
                value = ref::steal(PyImport_GetModule(dotted.get()));
                if (value) return value;
            }
        }
    }
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    return {};
}

int import_row(PyObject* globals, Str module_name, int level,
               std::initializer_list<Str> names) noexcept {
    ref fromlist = ref::steal(PyList_New(0));
    if (!fromlist) return -1;
    for (Str n : names) {
        if (PyList_Append(fromlist.get(), S(n)) < 0) return -1;
    }
    ref locals = ref::steal(PyDict_New());
    if (!locals) return -1;
    ref module = ref::steal(PyImport_ImportModuleLevelObject(S(module_name), globals, locals.get(),
                                                             fromlist.get(), level));
    if (!module) return -1;
    for (Str n : names) {
        ref value = import_name(module.get(), S(n));
        if (!value || PyDict_SetItem(globals, S(n), value.get()) < 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Exec steps 9 and 10: the class and its class method.

ref make_create_function(PyObject* globals) noexcept {
    if (g.function_type == nullptr) {
        g.function_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
        if (g.function_type == nullptr) return {};
    }
    ref kwdefaults = ref::steal(PyDict_New());
    if (!kwdefaults) return {};
    for (const Param& p : kParams) {
        if (p.required) continue;
        if (PyDict_SetItem(kwdefaults.get(), S(p.name), Py_None) < 0) return {};
    }
    ref annotations = ref::steal(PyDict_New());
    if (!annotations) return {};
    for (const Param& p : kParams) {
        if (PyDict_SetItem(annotations.get(), S(p.name), S(p.annotation)) < 0) return {};
    }
    ref function = ref::steal(g.function_type->tp_alloc(g.function_type, 0));
    if (!function) return {};
    CreateFunction* f = as_function(function.get());
    f->vectorcall = create_vectorcall;
    f->name = Py_NewRef(S(s_create));
    f->qualname = Py_NewRef(S(s_AuthController_create));
    f->module = Py_NewRef(S(s_table_controller));
    f->doc = Py_NewRef(g.create_doc);
    f->kwdefaults = kwdefaults.release();
    f->annotations = annotations.release();
    f->code = Py_NewRef(g.create_code);
    f->globals = Py_NewRef(globals);
    return function;
}

int make_namespace(ref& ns) noexcept {
    ns = ref::steal(PyDict_New());
    if (!ns) return -1;
    if (PyDict_SetItem(ns.get(), S(s_dunder_module), S(s_table_controller)) < 0) return -1;
    if (PyDict_SetItem(ns.get(), S(s_dunder_qualname), S(s_AuthController)) < 0) return -1;
    return PyDict_SetItem(ns.get(), S(s_dunder_doc), g.class_doc);
}

int add_create_method(PyObject* ns, PyObject* globals) noexcept {
    ref function = make_create_function(globals);
    if (!function) return -1;
    ref method = ref::steal(PyClassMethod_New(function.get()));
    if (!method) return -1;
    return PyDict_SetItem(ns, S(s_create), method.get());
}

int make_class(PyObject* ns, PyObject* globals) noexcept {
    ref bases = ref::steal(PyTuple_New(0));
    if (!bases) return -1;
    PyObject* args[] = {S(s_AuthController), bases.get(), ns};
    ref cls = ref::steal(
        PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), args, 3, nullptr));
    if (!cls) return -1;
    return PyDict_SetItem(globals, S(s_AuthController), cls.get());
}

// ---------------------------------------------------------------------------------------------
// The create and exec steps.

constexpr const char kInterpreterChange[] =
    "Interpreter change detected - this module can only be loaded into one interpreter per "
    "process.";
constexpr const char kReinitialisation[] =
    "Module 'table_controller' has already been imported. Re-initialisation is not supported.";

// Copies one spec attribute into the module's dict; a missing attribute is skipped.
int copy_spec_attr(PyObject* spec, const char* attr, PyObject* dict, const char* key,
                   bool skip_none) noexcept {
    ref value = ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        return 0;
    }
    if (skip_none && value.get() == Py_None) return 0;
    return PyDict_SetItemString(dict, key, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef*) noexcept {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    if (g.first_interpreter == -1) {
        g.first_interpreter = id;
    } else if (g.first_interpreter != id) {
        PyErr_SetString(PyExc_ImportError, kInterpreterChange);
        return nullptr;
    }
    if (g.module != nullptr) return Py_NewRef(g.module);

    ref name = ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    ref module = ref::steal(PyModule_NewObject(name.get()));
    if (!module) return nullptr;
    PyObject* dict = PyModule_GetDict(module.get());
    if (copy_spec_attr(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_spec_attr(spec, "origin", dict, "__file__", false) < 0 ||
        copy_spec_attr(spec, "parent", dict, "__package__", false) < 0 ||
        copy_spec_attr(spec, "submodule_search_locations", dict, "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

int check_version() noexcept {
    constexpr int compiled_major = (QUILLMERE_COMPILED_VERSION_HEX >> 24) & 0xFF;
    constexpr int compiled_minor = (QUILLMERE_COMPILED_VERSION_HEX >> 16) & 0xFF;
    int running_major = static_cast<int>((Py_Version >> 24) & 0xFF);
    int running_minor = static_cast<int>((Py_Version >> 16) & 0xFF);
    if (running_major == compiled_major && running_minor == compiled_minor) return 0;
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  compiled_major, compiled_minor, "table_controller", "does not match",
                  running_major, running_minor);
    return PyErr_WarnEx(nullptr, message, 1);
}

// Steps 3 to 11 of exec; each failure adds the entry of its step. `added_alias` reports whether
// the "table_controller" entry of sys.modules was made here.
int exec_steps(PyObject* module, PyObject* globals, bool& added_alias) noexcept {
    auto failed = [globals](int lineno) noexcept {
        add_traceback(Fn::init, lineno, globals);
        return -1;
    };
    {
        // Taken from sys.modules, not imported: a replaced __import__ takes no part in init.
        ref key = ref::steal(PyUnicode_FromString("builtins"));
        if (!key) return -1;
        ref builtins = ref::steal(PyImport_GetModule(key.get()));
        if (!builtins) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "no builtins module");
            return -1;
        }
        if (PyDict_SetItemString(globals, "__builtins__", builtins.get()) < 0) return -1;
    }
    if (check_version() < 0) return -1;
    if (make_constants() < 0) return -1;

    {
        PyObject* modules = PyImport_GetModuleDict();
        PyObject* existing = PyDict_GetItemWithError(modules, S(s_table_controller));
        if (existing == nullptr) {
            if (PyErr_Occurred() || PyDict_SetItem(modules, S(s_table_controller), module) < 0) {
                return failed(line::exec_setup);
            }
            added_alias = true;
        }
    }
    if (make_code_objects() < 0) return failed(line::exec_setup);

    if (import_row(globals, s_typing, 0, {s_Type, s_Optional}) < 0) {
        return failed(line::import_typing);
    }
    if (import_row(globals, s_generic_controller, 1, {s_GenericController}) < 0) {
        return failed(line::import_generic_controller);
    }
    if (import_row(globals, s_router_config, 1, {s_RouterConfig}) < 0) {
        return failed(line::import_router_config);
    }
    if (import_row(globals, s_auth_auth_router, 2, {s_AuthRouter}) < 0) {
        return failed(line::import_auth_router);
    }
    if (import_row(globals, s_type_var, 2,
                   {s_SQLModelDB, s_SQLModelCreate, s_SQLModelUpdate, s_SQLModelResponse}) < 0) {
        return failed(line::import_type_var);
    }

    ref ns;
    if (make_namespace(ns) < 0) return failed(line::make_class);
    if (add_create_method(ns.get(), globals) < 0) return failed(line::make_create);
    if (make_class(ns.get(), globals) < 0) return failed(line::make_class);

    ref test = ref::steal(PyDict_New());
    if (!test || PyDict_SetItem(globals, S(s_dunder_test), test.get()) < 0) {
        return failed(line::exec_setup);
    }
    return 0;
}

// A failed exec must not leave "import table_controller" finding the half-filled module: the
// alias made by this exec goes, if it still refers to this module.
void drop_alias(PyObject* module) noexcept {
    pending_exception saved;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject* existing = PyDict_GetItemWithError(modules, S(s_table_controller));
    if (existing == module) PyDict_DelItem(modules, S(s_table_controller));
    PyErr_Clear();  // the failure of exec is what gets reported
}

int module_exec(PyObject* module) noexcept {
    if (g.module != nullptr) {
        if (g.module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError, kReinitialisation);
        return -1;
    }
    g.module = Py_NewRef(module);
    g.globals = Py_NewRef(PyModule_GetDict(module));
    bool added_alias = false;
    if (exec_steps(module, g.globals, added_alias) == 0) return 0;
    if (added_alias) drop_alias(module);
    ref forget_globals = ref::steal(std::exchange(g.globals, nullptr));
    ref forget_module = ref::steal(std::exchange(g.module, nullptr));
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyMethodDef module_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "table_controller",
    nullptr,  // no docstring: __doc__ is None
    0,        // no per-module state; the state is process-wide
    module_methods,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_table_controller(void) {
    return PyModuleDef_Init(&module_def);
}
