include(GNUInstallDirs)
install(TARGETS pellard pellar_indexer pellar_repack pellar_deleter
        DESTINATION ${CMAKE_INSTALL_SBINDIR})
