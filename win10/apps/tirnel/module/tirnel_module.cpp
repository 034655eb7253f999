// libtirnel.so: the plug-in module. Its objects come from the system's
// static libraries; the activation entry (DllGetActivationFactory,
// DllCanUnloadNow) is the only interface it exports.
