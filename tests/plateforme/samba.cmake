# The folder listing against DOS attributes written by a real smbd: CTest runs the
# program inside scripts/smbd-prive (a private server in its own network namespace).
# Without root the script answers 77 and the test is reported skipped.
add_executable(test_listage_dossier_samba ListageDossierSambaTest.cpp)
target_link_libraries(test_listage_dossier_samba PRIVATE outils_tests)
target_include_directories(test_listage_dossier_samba PRIVATE ${PROJECT_SOURCE_DIR}/tests/partage)
add_test(NAME test_listage_dossier_samba
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/smbd-prive run -- $<TARGET_FILE:test_listage_dossier_samba>)
set_tests_properties(test_listage_dossier_samba PROPERTIES
    ENVIRONMENT "${MODELES_ENV_TESTS}"
    SKIP_RETURN_CODE 77
    LABELS samba)
