# Libraries loaded on first use.
#
# The engine links many libraries that a given configuration never calls (the settings and power
# packages' GLib/GIO, QUIC's GnuTLS and ngtcp2/nghttp3, the cache file's LMDB, ...). Mapping and
# relocating them at start costs time and resident memory. For each library declared below, a
# build step (cmake/lazy_library.py) writes one stub per exported function; a program given them
# with quarn_link_lazily() calls the stubs instead of the library, which is loaded by its SONAME
# the first time one of its functions is called (a library that cannot be loaded then stops the
# program with a message naming it). The program's link uses --as-needed, so the libraries the
# stubs stand for are not named in its dynamic section.
#
#   quarn_lazy_library(NAME gio SONAME libgio-2.0.so.0 [POINTERS var ...] [GROUP name])
#   quarn_link_lazily(<target> [GROUPS name ...])
#
# A library declared with a GROUP is deferred only in the programs that name its group: one
# whose classes other programs connect to by member pointer (Qt's) must stay bound to the real
# library there, since a stub's address is not the library's own.
#
# A library the program reads a variable of cannot be deferred, except for variables that hold a
# function pointer (POINTERS), which are called through a stub that reads the library's own
# variable. Stubs only exist for x86-64 builds; elsewhere quarn_link_lazily() does nothing.

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(QUARN_LAZY_LIBRARIES_SUPPORTED ON)
  enable_language(ASM)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
else()
  set(QUARN_LAZY_LIBRARIES_SUPPORTED OFF)
endif()
option(QUARN_LAZY_LIBRARIES "Load the libraries a configuration may not need on first use"
       ${QUARN_LAZY_LIBRARIES_SUPPORTED})

set(QUARN_LAZY_GENERATOR ${CMAKE_CURRENT_LIST_DIR}/lazy_library.py)
set(QUARN_LAZY_RUNTIME ${CMAKE_CURRENT_LIST_DIR}/lazy_library_runtime.c)

function(quarn_lazy_library)
  cmake_parse_arguments(L "" "NAME;SONAME;GROUP" "POINTERS" ${ARGN})
  if(NOT QUARN_LAZY_LIBRARIES)
    return()
  endif()
  find_library(QUARN_LAZY_PATH_${L_NAME} NAMES ${L_SONAME} REQUIRED)
  set(out ${PROJECT_BINARY_DIR}/lazy_libraries/lazy_${L_NAME}.S)
  set(pointer_args "")
  foreach(p IN LISTS L_POINTERS)
    list(APPEND pointer_args --pointer ${p})
  endforeach()
  add_custom_command(OUTPUT ${out}
    COMMAND ${Python3_EXECUTABLE} ${QUARN_LAZY_GENERATOR} --name ${L_NAME} --soname ${L_SONAME}
            --library ${QUARN_LAZY_PATH_${L_NAME}} ${pointer_args} --output ${out}
    DEPENDS ${QUARN_LAZY_GENERATOR} ${QUARN_LAZY_PATH_${L_NAME}}
    COMMENT "Writing the first-use stubs of ${L_SONAME}"
    VERBATIM)
  if(L_GROUP)
    set_property(GLOBAL APPEND PROPERTY QUARN_LAZY_STUB_GROUPS ${L_GROUP})
    set_property(GLOBAL APPEND PROPERTY QUARN_LAZY_STUB_SOURCES_${L_GROUP} ${out})
  else()
    set_property(GLOBAL APPEND PROPERTY QUARN_LAZY_STUB_SOURCES ${out})
  endif()
endfunction()

# Links the stubs into an executable. Its objects come before every library on the link line,
# so each call into a declared library binds to a stub; --as-needed then leaves the library out.
function(quarn_link_lazily target)
  cmake_parse_arguments(L "" "" "GROUPS" ${ARGN})
  if(NOT QUARN_LAZY_LIBRARIES)
    return()
  endif()
  target_sources(${target} PRIVATE $<TARGET_OBJECTS:quarn_lazy_stubs>)
  foreach(group IN LISTS L_GROUPS)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:quarn_lazy_stubs_${group}>)
  endforeach()
  target_link_options(${target} PRIVATE -Wl,--as-needed)
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()

# The libraries deferred in every program that links the stubs. Left out: libz (the relay and
# tvx readers use it from start), liblwip (the TUN stack reads its variables), the C and C++
# runtimes.
quarn_lazy_library(NAME gio SONAME libgio-2.0.so.0)
quarn_lazy_library(NAME gobject SONAME libgobject-2.0.so.0)
quarn_lazy_library(NAME glib SONAME libglib-2.0.so.0)
quarn_lazy_library(NAME gnutls SONAME libgnutls.so.30 POINTERS gnutls_free)
quarn_lazy_library(NAME ngtcp2 SONAME libngtcp2.so.9)
quarn_lazy_library(NAME ngtcp2_crypto_gnutls SONAME libngtcp2_crypto_gnutls.so.2)
quarn_lazy_library(NAME nghttp3 SONAME libnghttp3.so.3)
quarn_lazy_library(NAME nghttp2 SONAME libnghttp2.so.14)
quarn_lazy_library(NAME zip SONAME libzip.so.4)
quarn_lazy_library(NAME lmdb SONAME liblmdb.so.0)
quarn_lazy_library(NAME sodium SONAME libsodium.so.23)
quarn_lazy_library(NAME maxminddb SONAME libmaxminddb.so.0)
quarn_lazy_library(NAME ssl SONAME libssl.so.3)
quarn_lazy_library(NAME crypto SONAME libcrypto.so.3)
quarn_lazy_library(NAME re2 SONAME libre2.so.9)
quarn_lazy_library(NAME boost_url SONAME libboost_url.so.1.81.0)
# Qt Network, for quarn-appctl's subscription download: plain HTTP goes over the program's own
# sockets, so a download that is neither secured nor proxied never loads it.
quarn_lazy_library(NAME qt6network SONAME libQt6Network.so.6 GROUP qt_network)

# A library that another library of the program needs at start (Qt Core's ICU, say) cannot be
# replaced by the program's stubs: that library binds to it at load. quarn_lazy_stand_in() builds a small shared library under the same SONAME whose
# exported functions (those of the library's versions) load the real library from its file on
# first call, and quarn_link_stand_ins() makes a program load the stand-ins among its own
# libraries, so that the other library binds to them when it asks for that SONAME; the real
# library, with the libraries it needs in turn, is mapped only if one of its functions is called.
# A variable the other library reads (VARIABLES) is defined by one of the SOURCES with the
# library's value. A library the real one needs that has a stand-in too (NEEDS, its stand-in's
# NAME) is loaded first, so that the real library finds its variables and classes. The stand-ins
# are built into one folder of the build tree (FOLDER, by default "stand_ins"), which a program
# linking them searches first for each library it names: one folder keeps that to a failed
# look-up or two per library.
#
# With IMPORTED_BY (SONAMEs of the libraries that ask for it), the stand-in gives only the
# functions those call, and answers for nothing else: once the real library is loaded, it answers
# for the rest.
#
#   quarn_lazy_stand_in(NAME sqlite3 SONAME libsqlite3.so.0 [VARIABLES var ...]
#                       [SOURCES file ...] [NEEDS name ...] [IMPORTED_BY soname ...]
#                       [FOLDER name])
#   quarn_link_stand_ins(<target> sqlite3 ...)
function(quarn_lazy_stand_in)
  cmake_parse_arguments(L "" "NAME;SONAME;FOLDER" "VARIABLES;SOURCES;NEEDS;IMPORTED_BY" ${ARGN})
  if(NOT QUARN_LAZY_LIBRARIES)
    return()
  endif()
  if(NOT L_FOLDER)
    set(L_FOLDER stand_ins)
  endif()
  if(NOT L_SONAME MATCHES "^lib(.+)(\\.so\\.[0-9.]+)$")
    message(FATAL_ERROR "quarn_lazy_stand_in: ${L_SONAME} is not a versioned library name")
  endif()
  set(base ${CMAKE_MATCH_1})
  set(suffix ${CMAKE_MATCH_2})
  find_library(QUARN_LAZY_PATH_${L_NAME} NAMES ${L_SONAME} REQUIRED)
  set(out ${PROJECT_BINARY_DIR}/lazy_libraries/stand_in_${L_NAME}.S)
  set(map ${PROJECT_BINARY_DIR}/lazy_libraries/stand_in_${L_NAME}.map)
  set(variable_args "")
  foreach(v IN LISTS L_VARIABLES)
    list(APPEND variable_args --variable ${v})
  endforeach()
  foreach(n IN LISTS L_NEEDS)
    list(APPEND variable_args --load-first ${QUARN_LAZY_PATH_${n}})
  endforeach()
  set(importers "")
  foreach(soname IN LISTS L_IMPORTED_BY)
    string(MAKE_C_IDENTIFIER ${soname} id)
    find_library(QUARN_LAZY_IMPORTER_${id} NAMES ${soname} REQUIRED)
    list(APPEND variable_args --imported-by ${QUARN_LAZY_IMPORTER_${id}})
    list(APPEND importers ${QUARN_LAZY_IMPORTER_${id}})
  endforeach()
  add_custom_command(OUTPUT ${out} ${map}
    COMMAND ${Python3_EXECUTABLE} ${QUARN_LAZY_GENERATOR} --name ${L_NAME} --soname ${L_SONAME}
            --library ${QUARN_LAZY_PATH_${L_NAME}} --shim ${map} ${variable_args} --output ${out}
    DEPENDS ${QUARN_LAZY_GENERATOR} ${QUARN_LAZY_PATH_${L_NAME}} ${importers}
    COMMENT "Writing the first-use stand-in of ${L_SONAME}"
    VERBATIM)
  set(target quarn_stand_in_${L_NAME})
  add_library(${target} SHARED EXCLUDE_FROM_ALL ${out} ${QUARN_LAZY_RUNTIME} ${L_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME ${base} SUFFIX ${suffix} NO_SONAME ON
                        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/${L_FOLDER}
                        LINK_DEPENDS ${map})
  target_link_options(${target} PRIVATE -Wl,-soname,${L_SONAME} -Wl,--version-script=${map})
  target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
endfunction()

# Links the named stand-ins into an executable (their folder becomes part of the program's
# library search path).
function(quarn_link_stand_ins target)
  if(NOT QUARN_LAZY_LIBRARIES)
    return()
  endif()
  set(stand_ins "")
  foreach(name IN LISTS ARGN)
    list(APPEND stand_ins quarn_stand_in_${name})
  endforeach()
  # The program calls none of their functions: kept in its dynamic section all the same.
  target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" ${stand_ins}
                        "-Wl,--pop-state")
endfunction()

# The libraries given stand-ins: those Qt asks for at start, and SQLite, whose variable the
# database code sets (so the program's stubs cannot stand in for it).
quarn_lazy_stand_in(NAME sqlite3 SONAME libsqlite3.so.0 VARIABLES sqlite3_temp_directory
                    SOURCES ${CMAKE_CURRENT_LIST_DIR}/lazy_stand_in_sqlite.c)
quarn_lazy_stand_in(NAME icuuc SONAME libicuuc.so.72 IMPORTED_BY libQt6Core.so.6)
quarn_lazy_stand_in(NAME icui18n SONAME libicui18n.so.72 NEEDS icuuc IMPORTED_BY libQt6Core.so.6)
quarn_lazy_stand_in(NAME glib SONAME libglib-2.0.so.0 IMPORTED_BY libQt6Core.so.6)
quarn_lazy_stand_in(NAME b2 SONAME libb2.so.1 IMPORTED_BY libQt6Core.so.6)
quarn_lazy_stand_in(NAME double_conversion SONAME libdouble-conversion.so.3
                    IMPORTED_BY libQt6Core.so.6)
# Qt Network, loaded later on first use, binds to this one too.
quarn_lazy_stand_in(NAME zstd SONAME libzstd.so.1
                    IMPORTED_BY libQt6Core.so.6 libQt6Network.so.6)

# The stubs of every declared library and the resolver, built once (here, in the directory that
# generates them).
if(QUARN_LAZY_LIBRARIES)
  get_property(quarn_lazy_sources GLOBAL PROPERTY QUARN_LAZY_STUB_SOURCES)
  add_library(quarn_lazy_stubs OBJECT ${quarn_lazy_sources} ${QUARN_LAZY_RUNTIME})
  set_target_properties(quarn_lazy_stubs PROPERTIES POSITION_INDEPENDENT_CODE ON)
  get_property(quarn_lazy_groups GLOBAL PROPERTY QUARN_LAZY_STUB_GROUPS)
  list(REMOVE_DUPLICATES quarn_lazy_groups)
  foreach(group IN LISTS quarn_lazy_groups)
    get_property(quarn_lazy_sources GLOBAL PROPERTY QUARN_LAZY_STUB_SOURCES_${group})
    add_library(quarn_lazy_stubs_${group} OBJECT ${quarn_lazy_sources})
    set_target_properties(quarn_lazy_stubs_${group} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endforeach()
endif()
