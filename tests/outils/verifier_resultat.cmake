# The status a test program gives CTest: 77 (shown skipped) only when every test it ran
# was skipped; a pass when some skipped and the others passed; a failure when one failed.
foreach(cas "ignorer;77" "reussir;0" "echouer;1")
    list(GET cas 0 essai)
    list(GET cas 1 attendu)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env MODELES_ESSAI_RESULTAT=${essai} ${PROGRAMME}
                    RESULT_VARIABLE statut OUTPUT_QUIET ERROR_QUIET)
    if(NOT statut EQUAL attendu)
        message(FATAL_ERROR "${essai}: status ${statut}, expected ${attendu}")
    endif()
endforeach()
