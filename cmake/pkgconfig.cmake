# vostrel_write_pkgconfig(<output>): writes vostrel.pc for the install
# folders CMAKE_INSTALL_PREFIX, CMAKE_INSTALL_LIBDIR and
# CMAKE_INSTALL_INCLUDEDIR (also usable with cmake -P).
#
# The file finds the prefix from its own folder, so that a moved tree and an
# unpacked package answer with their real paths; the climb depends on the
# library folder's depth (lib/ or lib/<multiarch>/). Absolute folders are
# written as they are: such a tree cannot be moved anyway. Hosts get a run
# path to the library folder, except when it is one the dynamic loader
# searches anyway (/usr/lib, /lib, their 32, 64 and <multiarch> folders): a
# /usr install needs none, and a host packaged with one into a system folder
# is what Debian's lintian flags (binary-or-shlib-defines-rpath).
include_guard(GLOBAL)

function(vostrel_write_pkgconfig output)
  set(VOSTREL_PC_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    set(VOSTREL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  else()
    file(RELATIVE_PATH up "/prefix/${VOSTREL_PC_DIR}" "/prefix")
    string(REGEX REPLACE "/$" "" up "${up}")
    set(VOSTREL_PC_PREFIX "\${pcfiledir}/${up}")
  endif()
  set(libdir "${CMAKE_INSTALL_LIBDIR}")
  if(NOT IS_ABSOLUTE "${libdir}")
    set(libdir "${CMAKE_INSTALL_PREFIX}/${libdir}")
  endif()
  cmake_path(NORMAL_PATH libdir)
  string(REGEX REPLACE "/$" "" libdir "${libdir}")
  if(libdir MATCHES "^/(usr/)?lib(32|64)?(/[a-z0-9_]+-linux-gnu[a-z0-9_]*)?$")
    set(VOSTREL_PC_RPATH "")
  else()
    set(VOSTREL_PC_RPATH " -Wl,-rpath,\${libdir}")
  endif()
  foreach(kind LIBDIR INCLUDEDIR)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
      set(VOSTREL_PC_${kind} "${CMAKE_INSTALL_${kind}}")
    else()
      set(VOSTREL_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
    endif()
  endforeach()
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/vostrel.pc.in" "${output}" @ONLY)
endfunction()
