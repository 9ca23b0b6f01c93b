// Dynamic loading of the port-access driver module: the only part of the
// library that differs between Linux and Windows.
#pragma once

namespace kestrun::platform {

using ModuleHandle = void *;
using EntryAddress = void (*)();

// File name of the driver module, loaded without a path so that the
// platform's standard library search applies (never the current directory).
extern const char *const DRIVER_FILE_NAME;

// Loads a module by file name; null when it cannot be loaded. Loading a
// module that is already loaded counts one more load of the same handle.
ModuleHandle Module_Load(const char *fileName);

// Address of an exported entry by name; null when the module has none.
EntryAddress Module_Entry(ModuleHandle module, const char *name);

// Drops one load of the module.
void Module_Free(ModuleHandle module);

} // namespace kestrun::platform
