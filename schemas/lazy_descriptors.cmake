# cmake -DSCHEMA_CPP_DIR=<dir> -P lazy_descriptors.cmake
#
# Leaves the descriptors of a generated schema file to be added to the generated pool when its
# messages are first reflected on (protobuf adds a file and the files it imports on the first
# descriptor or reflection asked of one of its messages), instead of by a static initialiser at
# start: parsing and indexing the descriptors of every file was a quarter of the instructions the
# agent ran before its first frame.
#
# The files that declare extensions, and every file they import, keep an initialiser: the pool
# looks an extension up by its number on the message it extends, often before anything has
# reflected on the messages of the extension's own file. Theirs is schema_descriptors::deferred_t,
# which a program may have leave the work until it calls schema_descriptors::add_deferred()
# (schemas/deferred_descriptors.hpp).
cmake_minimum_required(VERSION 3.25)

file(GLOB sources ${SCHEMA_CPP_DIR}/*.pb.cc)

# Descriptor table of each file, the tables it imports, and the tables that must stay eager.
set(tables)
set(eager)
foreach(source IN LISTS sources)
  file(READ ${source} text)
  string(REGEX MATCH "AddDescriptorsRunner dynamic_init_dummy_[A-Za-z0-9_]+\\(&(descriptor_table_[A-Za-z0-9_]+)\\)"
         runner "${text}")
  if(NOT runner)
    continue()
  endif()
  set(table ${CMAKE_MATCH_1})
  list(APPEND tables ${table})
  set(source_of_${table} ${source})
  set(imports_of_${table})
  if(text MATCHES "${table}_deps\\[[0-9]+\\] = {([^}]*)}")
    string(REGEX MATCHALL "descriptor_table_[A-Za-z0-9_]+" imports_of_${table} "${CMAKE_MATCH_1}")
  endif()
  if(text MATCHES "ExtensionIdentifier<")
    list(APPEND eager ${table})
  endif()
endforeach()

# Every file an eager file imports is eager too.
set(pending ${eager})
while(pending)
  list(POP_FRONT pending table)
  foreach(import IN LISTS imports_of_${table})
    if(DEFINED source_of_${import} AND NOT import IN_LIST eager)
      list(APPEND eager ${import})
      list(APPEND pending ${import})
    endif()
  endforeach()
endwhile()

foreach(table IN LISTS tables)
  file(READ ${source_of_${table}} text)
  if(table IN_LIST eager)
    string(REPLACE "static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_"
           "static ::schema_descriptors::deferred_t dynamic_init_dummy_" text "${text}")
    string(REPLACE "\n#include <algorithm>\n" "\n#include <schemas/deferred_descriptors.hpp>\n#include <algorithm>\n"
           text "${text}")
    file(WRITE ${source_of_${table}} "${text}")
    continue()
  endif()
  string(REGEX REPLACE "\n// Force running AddDescriptors\\(\\) at dynamic initialization time.\nPROTOBUF_ATTRIBUTE_INIT_PRIORITY2 static ::_pbi::AddDescriptorsRunner dynamic_init_dummy_[A-Za-z0-9_]+\\(&${table}\\);"
         "" text "${text}")
  file(WRITE ${source_of_${table}} "${text}")
endforeach()
