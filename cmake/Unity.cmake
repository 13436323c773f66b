# Unity builds. With FOLIOSCAN_UNITY on (the Makefile turns it on), the libraries and test
# programs compile their sources in batches, one compiler run per batch, so the standard library,
# fmt, GoogleTest and our own headers are parsed, and their templates instantiated, once per batch
# rather than once per file. Full builds cost a fraction of the CPU; a changed file recompiles its
# whole batch, which is why a plain `cmake` configure leaves it off.
#
# Files of one batch share a translation unit, so two files of one target must not define the
# same file-local name (anonymous namespace, static function): give a new helper a name of its
# own. The files below define a helper that another file of their target defines too: they compile
# on their own. A new clash shows as a "redefinition" or "ambiguous" compile error: rename the
# helper, or add one of the two files below.
#
# A file must also compile on its own: one that needs a header or a `using x::y;` that only a
# batch-mate before it brings in compiles here but breaks the file-by-file build. `make test` runs
# `make check-alone` (cmake/AloneCheck.cmake), which compiles every such file alone once more.
#
# Included by the top-level CMakeLists.txt after every folder is added.

if(NOT FOLIOSCAN_UNITY)
  return()
endif()

# folioscan_unity_alone(folder file ...): FILEs (relative to FOLDER) compile outside the batches.
function(folioscan_unity_alone folder)
  set(files "")
  foreach(file IN LISTS ARGN)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${folder}/${file})
      list(APPEND files ${PROJECT_SOURCE_DIR}/${folder}/${file})
    endif()
  endforeach()
  if(files AND EXISTS ${PROJECT_SOURCE_DIR}/${folder}/CMakeLists.txt)
    set_source_files_properties(${files} DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

folioscan_unity_alone(engine/columnar column_values/compact_space_test.cpp
                      column_values/u64_codecs_test.cpp merge/columnar_merge_test.cpp)
folioscan_unity_alone(engine/directory mmap_directory_test.cpp terminating_writer_test.cpp)
folioscan_unity_alone(engine/postings position_reader.cpp postings_serializer.cpp
                      segment_postings_test.cpp)
folioscan_unity_alone(engine/schema value_binary_test.cpp)
folioscan_unity_alone(engine/termdict term_info_store.cpp)
folioscan_unity_alone(src/extract ods_workbook.cpp word_document.cpp xlsb_workbook.cpp
                      xlsx_workbook.cpp)
