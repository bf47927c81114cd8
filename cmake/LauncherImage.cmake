# The disassembler and section lister for the launcher's kind of image, whichever
# toolchain built it.
find_program(I686_OBJDUMP i686-w64-mingw32-objdump REQUIRED)

# Links TARGET as the launcher's kind of image: its own start-up and no
# run-time library, a GUI program for Windows 4.0 and later that imports
# from KERNEL32.dll alone, with the same bytes for the same input.
function(link_as_launcher_image target)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/startup.cpp)
    target_link_libraries(${target} PRIVATE command_line freestanding kernel32)
    target_link_options(${target} PRIVATE
        -nostdlib -nostartfiles -Wl,--entry=_launcher_start
        -Wl,--subsystem,windows:4.0 -Wl,--major-os-version,4 -Wl,--minor-os-version,0
        -Wl,--dynamicbase -Wl,--nxcompat -Wl,--no-seh
        # No time stamp and no symbols.
        -Wl,--no-insert-timestamp -s)
    # Nothing in such an image runs static constructors: refuse to link one.
    add_custom_command(TARGET ${target} PRE_LINK
        COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${I686_OBJDUMP}
                -P ${PROJECT_SOURCE_DIR}/cmake/CheckNoStaticInit.cmake --
                $<TARGET_OBJECTS:${target}> $<TARGET_FILE:command_line>
        COMMAND_EXPAND_LISTS VERBATIM)
endfunction()
