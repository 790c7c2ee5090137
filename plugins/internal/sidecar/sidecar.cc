// Plug-in runtime library.
namespace sidecar {}
