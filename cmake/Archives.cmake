# Every start of the executable (each client command: `ls`, `attach`, ...)
# pays the dynamic loader for each shared object it needs: its mapping, its
# relocations, its symbol look-ups across all the others. Linking the
# libraries that Debian also ships as archives cuts the objects the loader
# opens from 38 to 18 and most of the symbol look-ups with them. Libraries
# with no archive (spdlog, fmt, p11-kit, libunistring, GSSAPI) stay shared.
option(MQ_LINK_ARCHIVES "Link the external libraries that come as archives statically" ON)

# The archive beside a shared library's path ("libfoo.so.1.2" or
# "libfoo-1.2.so" -> "libfoo.a"), or the path itself when there is none.
function(mq_archive_for out path)
  set(result "${path}")
  if(path MATCHES "^(.*/lib[^/]+)\\.so(\\.[0-9.]+)?$")
    set(base "${CMAKE_MATCH_1}")
    string(REGEX REPLACE "-[0-9][0-9.]*$" "" unversioned "${base}")
    foreach(candidate "${base}.a" "${unversioned}.a")
      if(EXISTS "${candidate}")
        set(result "${candidate}")
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Library names (as in pkg-config's static list) as archives where one
# exists, else as the shared object the shared library would have loaded:
# its development link may be missing (libunistring, GSSAPI), since only the
# shared library that needs it was meant to be linked.
function(mq_archives_of out)
  set(result)
  foreach(name IN LISTS ARGN)
    find_library(MQ_ARCHIVE_${name} NAMES lib${name}.a ${name})
    if(NOT MQ_ARCHIVE_${name})
      file(GLOB versioned /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/lib${name}.so.[0-9]*)
      list(SORT versioned)
      list(GET versioned 0 MQ_ARCHIVE_${name})
    endif()
    if(MQ_ARCHIVE_${name})
      list(APPEND result "${MQ_ARCHIVE_${name}}")
    else()
      list(APPEND result "${name}")
    endif()
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# mq_link_archive(TARGET [DEPS ...]) : an imported library target links its
# archive instead of its shared object, and with it what the archive needs
# (a shared object brings its own dependencies; an archive does not).
function(mq_link_archive target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  if(NOT MQ_LINK_ARCHIVES)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(libs ${target} INTERFACE_LINK_LIBRARIES)
    set(rewritten)
    foreach(lib IN LISTS libs)
      mq_archive_for(lib "${lib}")
      list(APPEND rewritten "${lib}")
    endforeach()
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${rewritten})
  else()
    get_target_property(configs ${target} IMPORTED_CONFIGURATIONS)
    set(properties IMPORTED_LOCATION)
    foreach(config IN LISTS configs)
      list(APPEND properties IMPORTED_LOCATION_${config})
    endforeach()
    foreach(property IN LISTS properties)
      get_target_property(location ${target} ${property})
      if(location)
        mq_archive_for(archive "${location}")
        set_property(TARGET ${target} PROPERTY ${property} "${archive}")
      endif()
    endforeach()
  endif()
  if(ARG_DEPS)
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${ARG_DEPS})
  endif()
endfunction()

# A library path found with find_library, as its archive where there is one.
macro(mq_archive_path var)
  if(MQ_LINK_ARCHIVES)
    mq_archive_for(${var} "${${var}}")
  endif()
endmacro()
