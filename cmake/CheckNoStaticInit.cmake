# Fails when an object file or archive carries initialisers or constructors
# to run before the entry, or destructors to run after it. The launcher's
# image has no run-time library, so nothing would ever run them: a variable
# set up that way would silently keep its zero.
#
#     cmake -DOBJDUMP=<objdump> -P CheckNoStaticInit.cmake <object or archive>...
set(files)
foreach(i RANGE 4 ${CMAKE_ARGC})
    if(i LESS CMAKE_ARGC AND NOT "${CMAKE_ARGV${i}}" STREQUAL "--")
        list(APPEND files "${CMAKE_ARGV${i}}")
    endif()
endforeach()
if(NOT files)
    message(FATAL_ERROR "no object files given")
endif()

set(found)
foreach(file IN LISTS files)
    execute_process(COMMAND ${OBJDUMP} -h ${file}
                    OUTPUT_VARIABLE listing RESULT_VARIABLE result ERROR_VARIABLE errors)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${OBJDUMP} -h ${file} failed: ${errors}")
    endif()
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
        # "  4 .ctors        00000004  ..." : index, name, size.
        if(line MATCHES "^ +[0-9]+ +(\\.(ctors|dtors|init_array|fini_array|CRT\\$X|tls)[^ ]*) +([0-9a-f]+) ")
            set(section "${CMAKE_MATCH_1}")
            if(NOT CMAKE_MATCH_3 MATCHES "^0+$")
                list(APPEND found "${file}: ${section}")
            endif()
        endif()
    endforeach()
endforeach()

if(found)
    list(JOIN found "\n  " found)
    message(FATAL_ERROR "dynamic initialisation, which nothing in this image runs:\n  ${found}\n"
                        "Make the value constexpr, or compute it where it is used.")
endif()
