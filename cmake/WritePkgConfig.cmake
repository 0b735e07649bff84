# Writes a pkg-config file at install time, when the prefix is known: a
# prefix given to `cmake --install --prefix` or chosen by CPack is not the one
# of the configuration. Included by an install(CODE) with
# pc_template, pc_output, pc_libdir_relative, pc_includedir_relative
# and PROJECT_VERSION set.
set(pc_prefix "${CMAKE_INSTALL_PREFIX}")
foreach(kind libdir includedir)
  if(IS_ABSOLUTE "${pc_${kind}_relative}")
    set(pc_${kind} "${pc_${kind}_relative}")
  else()
    set(pc_${kind} "\${prefix}/${pc_${kind}_relative}")
  endif()
endforeach()
configure_file("${pc_template}" "${pc_output}" @ONLY)
