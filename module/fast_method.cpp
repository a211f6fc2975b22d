// QormMethod, the method descriptor of the fast methods; see fast_method.hpp.
//
// The type mirrors CPython's instancemethod (Objects/classobject.c), which
// is the same in CPython 3.10 and 3.11: each of its functions below names
// the one it follows. What it adds is Py_TPFLAGS_METHOD_DESCRIPTOR, which
// promises that `entry.__get__(obj, cls)(*args)` is `entry(obj, *args)` and
// `entry.__get__(None, cls)(*args)` is `entry(*args)`, and a vectorcall.
// Both promises hold because __get__ gives the function bound to `obj`, or
// the function itself, and a call of the entry is a call of the function.
//
// Like instancemethod, it is a static type: it is not a heap type, so its
// dict holds no __module__ of its own, and an attribute lookup that the type
// does not answer goes on to the function, as instancemethod's does.
#include "fast_method.hpp"

#include <structmember.h>

#include "errors.hpp"

// The functions mirrored here were checked against CPython 3.10 and 3.11
// only; another version needs them checked again (3.13, for one, drops
// _PyObject_LookupAttr for PyObject_GetOptionalAttr).
#if PY_VERSION_HEX < 0x030A0000 || PY_VERSION_HEX >= 0x030C0000
#error "module/fast_method.cpp mirrors CPython 3.10 and 3.11: check it against this version"
#endif

namespace qorm_module {

namespace {

struct FastMethodObject {
    PyObject_HEAD
    PyObject* function;  // owned: the builtin function this entry stands for
    vectorcallfunc vectorcall;
    // The function's C function and its `self`, read once: `function` keeps
    // `self` alive and never changes either.
    _PyCFunctionFastWithKeywords body;
    PyObject* body_self;
};

FastMethodObject* as_fast_method(PyObject* self) { return reinterpret_cast<FastMethodObject*>(self); }

// Filled in by ready_fast_method_type().
PyTypeObject fast_method_type{};

bool is_fast_method(PyObject* object) { return Py_IS_TYPE(object, &fast_method_type); }

#if PY_VERSION_HEX >= 0x030B0000
// CPython 3.11 tells a profiler (sys.setprofile, cProfile) of each call of a
// builtin function that the interpreter makes itself: c_call before it, then
// c_return or c_exception (trace_call_function() in Python/ceval.c). It
// knows builtin functions and method_descriptor only, so `s.get(k)`, which
// the method-call opcodes make a call of the entry, would go unseen, where
// with pybind11's own instancemethod 3.11 takes the bound method apart and
// calls, and reports, its function. So an entry called by the interpreter
// tells the profiler itself, naming its function, as the interpreter tells
// it of that function's call. The interpreter's calls are the ones whose
// arguments lie in the calling frame's own stack, where it evaluated them;
// the type slots, PyObject_VectorcallMethod() and f(*args) pass arrays of
// their own, and go unreported, as they do with the instancemethod. Calls
// are reported that the instancemethod's are not: a call of the class
// entry itself, `Qorm.get(s, k)`, which the interpreter makes as it makes
// `s.get(k)`, and one that a builtin such as operator.call makes of the
// entry with the caller's arguments as they lie. (CPython 3.10 tells a
// profiler of neither kind of call, so there an entry tells it nothing.)

// The words an interpreter frame (_PyInterpreterFrame, CPython's
// Include/internal/pycore_frame.h) holds before its locals: nine in 3.11,
// so this bound keeps the test below to the frame and the free space past
// it, which no caller hands out.
constexpr Py_ssize_t FRAME_HEADER_WORDS_AT_MOST = 16;

// Whether the entry `self` was called by the interpreter's call opcodes:
// `args` lies in the current frame (its header, locals and stack), with the
// entry itself just before the arguments, where the opcodes leave what they
// call. C code that hands the caller's arguments on in place, with
// something else before them (functools.partial puts its own argument
// there), is not taken for the interpreter.
bool called_by_interpreter(PyThreadState* tstate, PyFrameObject* frame, PyObject* self, PyObject* const* args) {
    const auto* start = reinterpret_cast<PyObject* const*>(tstate->cframe->current_frame);
    if (start == nullptr || args <= start) return false;
    PyCodeObject* code = PyFrame_GetCode(frame);
    const Py_ssize_t words = FRAME_HEADER_WORDS_AT_MOST + code->co_nlocalsplus + code->co_stacksize;
    Py_DECREF(code);
    return args < start + words && args[-1] == self;
}

// One event, as call_trace() reports it: none while the profiler itself
// runs; nonzero when the profiler raised. The tracing state is kept as
// PyThreadState_EnterTracing() and PyThreadState_LeaveTracing() keep it
// (Python/pystate.c, Include/internal/pycore_pystate.h), by hand, since
// CPython 3.10 has neither function: a module that named them would fail
// to load there before it could say that it was built for 3.11.
int tell_profiler(PyThreadState* tstate, int what, PyObject* function) {
    if (tstate->tracing) return 0;
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    // A frame that has no frame object yet gets one here, and that
    // allocation can run a collection whose finalizer removes the profiler.
    if (frame == nullptr || tstate->c_profilefunc == nullptr) return 0;
    const int old_what = tstate->tracing_what;
    tstate->tracing_what = what;
    tstate->tracing++;
    tstate->cframe->use_tracing = 0;
    const int result = tstate->c_profilefunc(tstate->c_profileobj, frame, what, function);
    tstate->tracing--;
    const bool use_tracing =
        tstate->tracing == 0 && (tstate->c_tracefunc != nullptr || tstate->c_profilefunc != nullptr);
    tstate->cframe->use_tracing = use_tracing ? 255 : 0;
    tstate->tracing_what = old_what;
    return result;
}

// The call with its events around it, as the C_TRACE macro in ceval.c makes
// it. An exception the profiler raises at c_exception takes the place of the
// call's own (call_trace_protected()).
__attribute__((noinline)) PyObject* profiled_call(FastMethodObject* method, PyThreadState* tstate,
                                                  PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* function = method->function;
    PyFrameObject* frame = PyEval_GetFrame();  // borrowed
    if (tstate->tracing || frame == nullptr ||
        !called_by_interpreter(tstate, frame, reinterpret_cast<PyObject*>(method), args)) {
        return method->body(method->body_self, args, nargs, kwnames);
    }
    if (tell_profiler(tstate, PyTrace_C_CALL, function) != 0) return nullptr;
    PyObject* result = method->body(method->body_self, args, nargs, kwnames);
    if (tstate->c_profilefunc == nullptr) return result;
    if (result == nullptr) {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        if (tell_profiler(tstate, PyTrace_C_EXCEPTION, function) == 0) {
            PyErr_Restore(type, value, traceback);
        } else {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
        }
        return nullptr;
    }
    if (tell_profiler(tstate, PyTrace_C_RETURN, function) != 0) {
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}
#endif

// A call of the entry is a call of its function, made as
// cfunction_vectorcall_FASTCALL_KEYWORDS() (Objects/methodobject.c, CPython
// 3.10 and 3.11) makes it, less the recursion check around it: the check
// guards the C stack against code that calls back in, which a fast body
// runs none of, except update(), which checks for itself (fast_update in
// fast_calls.cpp). A call the body does not take it hands to pybind11's
// function (fast_call in fast_calls.cpp), through a call that checks.
// Under CPython 3.11, while a profiler is set, it goes by profiled_call().
PyObject* fast_method_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    FastMethodObject* method = as_fast_method(self);
#if PY_VERSION_HEX >= 0x030B0000
    PyThreadState* tstate = PyThreadState_Get();
    if (__builtin_expect(tstate->cframe->use_tracing && tstate->c_profilefunc != nullptr, 0)) {
        return profiled_call(method, tstate, args, PyVectorcall_NARGS(nargsf), kwnames);
    }
#endif
    return method->body(method->body_self, args, PyVectorcall_NARGS(nargsf), kwnames);
}

// instancemethod_descr_get(): the function itself from the class, else the
// function bound to `obj`, whatever its type (the function checks it when
// called).
PyObject* fast_method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    PyObject* function = as_fast_method(self)->function;
    if (obj == nullptr) return Py_NewRef(function);
    return PyMethod_New(function, obj);
}

// instancemethod_getattro(): what the type has (its members, __doc__, the
// methods of object), else the function's attribute of that name: __name__,
// __qualname__, __module__, __self__, __text_signature__ ...
PyObject* fast_method_getattro(PyObject* self, PyObject* name) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject* descriptor = _PyType_Lookup(type, name);  // borrowed
    if (descriptor != nullptr) {
        descrgetfunc get = Py_TYPE(descriptor)->tp_descr_get;
        if (get != nullptr) return get(descriptor, self, reinterpret_cast<PyObject*>(type));
        return Py_NewRef(descriptor);
    }
    return PyObject_GetAttr(as_fast_method(self)->function, name);
}

// instancemethod_get_doc()
PyObject* fast_method_get_doc(PyObject* self, void*) {
    return PyObject_GetAttrString(as_fast_method(self)->function, "__doc__");
}

// instancemethod_richcompare(): two entries are equal when their functions
// are.
PyObject* fast_method_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is_fast_method(self) || !is_fast_method(other)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    const int equal = PyObject_RichCompareBool(as_fast_method(self)->function, as_fast_method(other)->function, Py_EQ);
    if (equal < 0) return nullptr;
    return Py_NewRef((op == Py_EQ) == (equal != 0) ? Py_True : Py_False);
}

// instancemethod_repr(): "<instancemethod NAME at ADDRESS>", with this type's
// name. CPython 3.10 looks the name up with _PyObject_LookupAttrId and 3.11
// with _PyObject_LookupAttr, which 3.10 has too.
PyObject* fast_method_repr(PyObject* self) {
    PyObject* key = PyUnicode_InternFromString("__name__");
    if (key == nullptr) return nullptr;
    PyObject* name = nullptr;
    const int found = _PyObject_LookupAttr(as_fast_method(self)->function, key, &name);
    Py_DECREF(key);
    if (found < 0) return nullptr;
    if (name != nullptr && !PyUnicode_Check(name)) Py_CLEAR(name);
    PyObject* text = PyUnicode_FromFormat("<%s %V at %p>", Py_TYPE(self)->tp_name, name, "?", self);
    Py_XDECREF(name);
    return text;
}

// instancemethod_traverse()
int fast_method_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(as_fast_method(self)->function);
    return 0;
}

// instancemethod_dealloc()
void fast_method_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Py_DECREF(as_fast_method(self)->function);
    PyObject_GC_Del(self);
}

// instancemethod_memberlist
PyMemberDef fast_method_members[] = {
    {"__func__", T_OBJECT, offsetof(FastMethodObject, function), READONLY,
     "the function (or other callable) implementing a method"},
    {nullptr, 0, 0, 0, nullptr},
};

// instancemethod_getset
PyGetSetDef fast_method_getset[] = {
    {"__doc__", fast_method_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type as PyInstanceMethod_Type is, with the method-descriptor flag
// and vectorcall. It has no tp_new: only the module makes entries.
void ready_fast_method_type() {
    PyTypeObject& type = fast_method_type;
    if (type.tp_flags & Py_TPFLAGS_READY) return;
    // The one reference a static object holds to itself
    // (PyVarObject_HEAD_INIT); PyType_Ready sets the metatype.
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&type), 1);
    type.tp_name = "qorm.QormMethod";
    type.tp_doc = "A method of a class, called without a bound method.";
    type.tp_basicsize = sizeof(FastMethodObject);
    type.tp_dealloc = fast_method_dealloc;
    type.tp_vectorcall_offset = offsetof(FastMethodObject, vectorcall);
    type.tp_repr = fast_method_repr;
    type.tp_call = PyVectorcall_Call;
    type.tp_getattro = fast_method_getattro;
    type.tp_setattro = PyObject_GenericSetAttr;
    // Immutable, as every static type is; CPython 3.11 specialises a method
    // call only through a descriptor of an immutable type.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_METHOD_DESCRIPTOR |
                    Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_IMMUTABLETYPE;
    type.tp_traverse = fast_method_traverse;
    type.tp_richcompare = fast_method_richcompare;
    type.tp_members = fast_method_members;
    type.tp_getset = fast_method_getset;
    type.tp_descr_get = fast_method_descr_get;
    if (PyType_Ready(&type) < 0) throw_python_error();
}

// pybind11_meta_getattro() of pybind11 2.10.3 (detail/class.h) answers
// `Cls.name` with the instancemethod itself when that is what the class
// holds; this answers with a QormMethod likewise, and leaves every other
// name to it.
extern "C" PyObject* fast_method_meta_getattro(PyObject* cls, PyObject* name) {
    PyObject* entry = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);  // borrowed
    if (entry != nullptr && is_fast_method(entry)) return Py_NewRef(entry);
    return py::detail::pybind11_meta_getattro(cls, name);
}

}  // namespace

py::object fast_method_new(py::handle function) {
    ready_fast_method_type();
    PyObject* f = function.ptr();
    if (!PyCFunction_Check(f) ||
        (PyCFunction_GET_FLAGS(f) & (METH_VARARGS | METH_FASTCALL | METH_NOARGS | METH_O | METH_KEYWORDS |
                                     METH_CLASS | METH_STATIC | METH_METHOD)) != (METH_FASTCALL | METH_KEYWORDS)) {
        throw py::import_error("qorm: a fast method needs a METH_FASTCALL | METH_KEYWORDS function");
    }
    FastMethodObject* method = PyObject_GC_New(FastMethodObject, &fast_method_type);
    if (method == nullptr) throw_python_error();
    method->function = Py_NewRef(f);
    method->vectorcall = fast_method_vectorcall;
    method->body = reinterpret_cast<_PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(f)));
    method->body_self = PyCFunction_GET_SELF(f);
    PyObject_GC_Track(method);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(method));
}

void install_fast_method_lookup(py::handle cls) {
    PyTypeObject* metaclass = Py_TYPE(cls.ptr());
    if (metaclass->tp_getattro == fast_method_meta_getattro) return;
    if (reinterpret_cast<PyObject*>(metaclass) != reinterpret_cast<PyObject*>(py::detail::get_internals().default_metaclass) ||
        metaclass->tp_getattro != py::detail::pybind11_meta_getattro) {
        throw py::import_error("qorm: the class's metaclass is not the one pybind11 made for this module");
    }
    metaclass->tp_getattro = fast_method_meta_getattro;
    PyType_Modified(metaclass);
}

}  // namespace qorm_module
