include(GNUInstallDirs)

install(TARGETS pellard pellar_indexer pellar_repack pellar_deleter
        DESTINATION ${CMAKE_INSTALL_SBINDIR})
foreach(section 5 8)
  install(DIRECTORY docs/man/ DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          FILES_MATCHING PATTERN *.${section})
endforeach()

set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/pellar)
install(FILES README.md DESTINATION ${doc_dir})
install(FILES docs/operating.md docs/architecture.md DESTINATION ${doc_dir}/docs)
install(DIRECTORY examples/site DESTINATION ${doc_dir}/examples USE_SOURCE_PERMISSIONS)

# The samples name pellard by its path, which is known only when the prefix is: at install time.
# The unit hides home directories (ProtectHome) and /tmp and /var/tmp (PrivateTmp) from the
# service, unless pellard lies in one of them, so that it can still be started. Each place that is
# installed to gets copies of its own, so that installs to several at once cannot mix them up.
install(CODE "
  cmake_path(APPEND CMAKE_INSTALL_PREFIX \"${CMAKE_INSTALL_SBINDIR}\" OUTPUT_VARIABLE SBIN_DIR)
  set(PROTECT_HOME yes)
  set(PRIVATE_TMP yes)
  if(SBIN_DIR MATCHES \"^/(home|root|run/user)(/|$)\")
    set(PROTECT_HOME read-only)
  elseif(SBIN_DIR MATCHES \"^/(var/)?tmp(/|$)\")
    set(PRIVATE_TMP no)
  endif()
  string(SHA1 place \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  foreach(sample pellard.service inetd.conf)
    set(configured \"${PROJECT_BINARY_DIR}/samples/\${place}/\${sample}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/examples/\${sample}.in\" \"\${configured}\" @ONLY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${doc_dir}/examples\" TYPE FILE
         FILES \"\${configured}\")
  endforeach()")
