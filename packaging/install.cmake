# Installs the program and its systemd units. The units name the installed program, so they are
# written at install time for the prefix the install uses (cmake --install --prefix …).
set(KORVENDAL_SYSTEMD_UNIT_DIR "lib/systemd/system"
    CACHE STRING "Folder for the systemd units, below the install prefix unless absolute")
set(KORVENDAL_SYSUSERS_DIR "lib/sysusers.d"
    CACHE STRING "Folder for systemd-sysusers entries, below the install prefix unless absolute")

set(KORVENDAL_HELPER_DIR "lib/korvendal"
    CACHE STRING "Folder for the service's helper scripts, below the install prefix")

install(TARGETS korvendal RUNTIME DESTINATION bin)
# Run by the service's unit before each start; the self-update never replaces it.
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/korvendal-update-recover
        DESTINATION ${KORVENDAL_HELPER_DIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/korvendal-update.timer
        DESTINATION ${KORVENDAL_SYSTEMD_UNIT_DIR})
# The socket's group "korvendal".
install(FILES ${CMAKE_CURRENT_LIST_DIR}/korvendal.sysusers
        DESTINATION ${KORVENDAL_SYSUSERS_DIR} RENAME korvendal.conf)
# Written into both update units.
set(KORVENDAL_UPDATE_HARDENING_FILE ${CMAKE_CURRENT_LIST_DIR}/update-hardening.conf)
# The update timer's drop-in folder, which the service writes (its hardening keeps the folder
# writable, so it must exist from the install).
set(KORVENDAL_TIMER_DROPIN /etc/systemd/system/korvendal-update.timer.d)
foreach(unit korvendal-daemon.service korvendal-update.service korvendal-auto-update.service)
  install(CODE "
    set(KORVENDAL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
    set(KORVENDAL_BINARY \"\${KORVENDAL_BINDIR}/korvendal\")
    set(KORVENDAL_RECOVER \"\${CMAKE_INSTALL_PREFIX}/${KORVENDAL_HELPER_DIR}/korvendal-update-recover\")
    set(KORVENDAL_TIMER_DROPIN \"${KORVENDAL_TIMER_DROPIN}\")
    set(KORVENDAL_SHUTDOWN_STATUS ${KORVENDAL_SHUTDOWN_STATUS})
    file(READ \"${KORVENDAL_UPDATE_HARDENING_FILE}\" hardening)
    string(CONFIGURE \"\${hardening}\" KORVENDAL_UPDATE_HARDENING @ONLY)
    string(STRIP \"\${KORVENDAL_UPDATE_HARDENING}\" KORVENDAL_UPDATE_HARDENING)
    set(unit_dir \"${KORVENDAL_SYSTEMD_UNIT_DIR}\")
    if(NOT IS_ABSOLUTE \"\${unit_dir}\")
      set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/\${unit_dir}\")
    endif()
    set(dest \"\$ENV{DESTDIR}\${unit_dir}/${unit}\")
    message(STATUS \"Installing: \${dest}\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/${unit}.in\" \"\${dest}\" @ONLY)
  ")
endforeach()

# For a system's own units (where its systemd loads them, also below DESTDIR): the folders
# below /etc that the units keep writable, and, on the running system itself, the socket's
# group at once: systemd-sysusers.service runs at boot only on a machine whose /etc is older
# than /usr, which on a machine that has booted before it is not. An install elsewhere (a
# test's prefix) touches neither /etc nor the groups.
install(CODE "
  set(unit_dir \"${KORVENDAL_SYSTEMD_UNIT_DIR}\")
  if(NOT IS_ABSOLUTE \"\${unit_dir}\")
    set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/\${unit_dir}\")
  endif()
  file(TO_CMAKE_PATH \"\${unit_dir}\" unit_dir)
  string(REGEX REPLACE \"//+\" \"/\" unit_dir \"\${unit_dir}\")
  if(unit_dir MATCHES \"^(/usr/local|/usr|)/lib/systemd/system/?$|^/etc/systemd/system/?$\")
    foreach(dir /etc/korvendal ${KORVENDAL_TIMER_DROPIN})
      if(NOT IS_DIRECTORY \"\$ENV{DESTDIR}\${dir}\")
        message(STATUS \"Installing: \$ENV{DESTDIR}\${dir}\")
        file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${dir}\")
        # The configuration holds the site's password hash and the Nextcloud app password.
        if(dir STREQUAL /etc/korvendal)
          file(CHMOD \"\$ENV{DESTDIR}\${dir}\" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
        endif()
      endif()
    endforeach()
    set(sysusers_dir \"${KORVENDAL_SYSUSERS_DIR}\")
    if(NOT IS_ABSOLUTE \"\${sysusers_dir}\")
      set(sysusers_dir \"\${CMAKE_INSTALL_PREFIX}/\${sysusers_dir}\")
    endif()
    find_program(KV_SYSUSERS systemd-sysusers)
    if(\"\$ENV{DESTDIR}\" STREQUAL \"\" AND KV_SYSUSERS)
      message(STATUS \"Creating the group: \${KV_SYSUSERS} \${sysusers_dir}/korvendal.conf\")
      execute_process(COMMAND \"\${KV_SYSUSERS}\" \"\${sysusers_dir}/korvendal.conf\"
                      RESULT_VARIABLE made)
      if(NOT made EQUAL 0)
        message(WARNING \"systemd-sysusers failed (\${made}): the group korvendal is missing\")
      endif()
    endif()
  endif()
")
