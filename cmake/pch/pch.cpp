// The unit of the objects that make the shared precompiled headers (cmake/pch/pch.cmake). It is
// never linked.
