# `cmake --install <build> [--prefix <dir>]`: the two programs, the service's settings, the systemd
# unit and the README. The settings go to <prefix>/etc/tessaran, /etc/tessaran for the prefix /usr;
# both depend on the prefix given at install time, not at configure time, so they are placed here
# and not by install(FILES), and the unit's paths are rewritten to match.
include(GNUInstallDirs)

install(TARGETS tessaran vendrik RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(TESSARAN_UNIT_SOURCE ${PROJECT_SOURCE_DIR}/deploy/tessaran.service)
set(TESSARAN_SETTINGS_SOURCE ${PROJECT_SOURCE_DIR}/deploy/tessaran.conf)
install(CODE "
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  set(sysconf \"\${prefix}/${CMAKE_INSTALL_SYSCONFDIR}\")
  if(prefix STREQUAL \"/usr\")
    set(sysconf \"/etc\")
  endif()
  file(INSTALL DESTINATION \"\${sysconf}/tessaran\" TYPE FILE FILES \"${TESSARAN_SETTINGS_SOURCE}\")
  file(READ \"${TESSARAN_UNIT_SOURCE}\" unit)
  string(REPLACE \"/usr/local/bin\" \"\${prefix}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  string(REPLACE \"/usr/local/etc\" \"\${sysconf}\" unit \"\${unit}\")
  string(REPLACE \"/usr/local/share/doc/tessaran\" \"\${prefix}/${CMAKE_INSTALL_DOCDIR}\" unit \"\${unit}\")
  set(target \"\$ENV{DESTDIR}\${prefix}/lib/systemd/system/tessaran.service\")
  message(STATUS \"Installing: \${target}\")
  file(WRITE \"\${target}\" \"\${unit}\")
")
