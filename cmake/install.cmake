# `make install` (PREFIX, DESTDIR) and the Debian packages install the same
# tree:
#   lib/x86_64-linux-gnu/libtcp_clt.so    the x86_64 library
#   lib32/libtcp_clt.so                   the i386 library (Debian's biarch place)
#   lib/tcpclt/preload/$LIB/libtcp_clt.so relative links to those, one per
#                                         expansion of the loader's $LIB
#   sbin/stackd, bin/tcpclt, the systemd units, the manual pages
set(TCP_LIBDIR64 lib/x86_64-linux-gnu)
set(TCP_LIBDIR32 lib32)
set(TCP_PRELOAD_SUBDIR lib/tcpclt/preload)

if(TCP_ABI STREQUAL "i386")
  install(TARGETS tcp_clt LIBRARY DESTINATION ${TCP_LIBDIR32})
  return()
endif()

install(TARGETS tcp_clt LIBRARY DESTINATION ${TCP_LIBDIR64})
if(TARGET stackd)
  install(TARGETS stackd RUNTIME DESTINATION sbin)
  set(TCP_INSTALL_SBIN ${CMAKE_INSTALL_PREFIX}/sbin)
  configure_file(stack/systemd/stackd.service.in ${CMAKE_BINARY_DIR}/systemd/system/stackd.service @ONLY)
  configure_file(stack/systemd/stackd.user.service.in ${CMAKE_BINARY_DIR}/systemd/user/stackd.service @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/systemd/system/stackd.service DESTINATION lib/systemd/system)
  install(FILES ${CMAKE_BINARY_DIR}/systemd/user/stackd.service DESTINATION lib/systemd/user)
  install(FILES ${TCP_MAN_DIR}/stackd.8 DESTINATION share/man/man8)
endif()
if(TARGET tcpclt)
  install(TARGETS tcpclt RUNTIME DESTINATION bin)
  # The preload tree's links, relative so that the tree works wherever it is
  # unpacked; the same $LIB expansions as the build tree's (tools/).
  set(stage ${CMAKE_BINARY_DIR}/install-preload)
  file(REMOVE_RECURSE ${stage})
  foreach(pair "lib/x86_64-linux-gnu|${TCP_LIBDIR64}" "lib64|${TCP_LIBDIR64}" "lib32|${TCP_LIBDIR32}"
               "lib/i386-linux-gnu|${TCP_LIBDIR32}" "lib|${TCP_LIBDIR32}")
    string(REPLACE "|" ";" pair "${pair}")
    list(GET pair 0 libdir)
    list(GET pair 1 target)
    file(RELATIVE_PATH rel /p/${TCP_PRELOAD_SUBDIR}/${libdir} /p/${target}/libtcp_clt.so)
    file(MAKE_DIRECTORY ${stage}/${libdir})
    file(CREATE_LINK ${rel} ${stage}/${libdir}/libtcp_clt.so SYMBOLIC)
  endforeach()
  install(DIRECTORY ${stage}/ DESTINATION ${TCP_PRELOAD_SUBDIR})
  install(FILES ${TCP_MAN_DIR}/tcpclt.1 DESTINATION share/man/man1)
  install(FILES ${TCP_MAN_DIR}/libtcp_clt.7 DESTINATION share/man/man7)
endif()
