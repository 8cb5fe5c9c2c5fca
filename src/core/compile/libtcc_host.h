/* The embedded compiler's API as the host links it. The library copy's
 * public functions are renamed nuvoLibtcc_<name> when the copy is built and
 * the host's own definitions (the wrappers that mark the state being
 * compiled, and the file-system calls the library lacks) are
 * nuvoTcc_<name>, so neither archive exports a tcc_ name. Applications still
 * call tcc_<name>: the host's symbol table hands the functions out under the
 * names <nuvo/libtcc.h> declares. Host files include this in place of it. */
#ifndef NUVO_LIBTCC_HOST_H
#define NUVO_LIBTCC_HOST_H

#define tcc_new nuvoLibtcc_new
#define tcc_set_lib_path nuvoLibtcc_set_lib_path
#define tcc_set_error_func nuvoLibtcc_set_error_func
#define tcc_get_error_func nuvoLibtcc_get_error_func
#define tcc_get_error_opaque nuvoLibtcc_get_error_opaque
#define tcc_set_options nuvoLibtcc_set_options
#define tcc_add_include_path nuvoLibtcc_add_include_path
#define tcc_add_sysinclude_path nuvoLibtcc_add_sysinclude_path
#define tcc_define_symbol nuvoLibtcc_define_symbol
#define tcc_undefine_symbol nuvoLibtcc_undefine_symbol
#define tcc_add_library_path nuvoLibtcc_add_library_path
#define tcc_add_symbol nuvoLibtcc_add_symbol
#define tcc_set_output_type nuvoLibtcc_set_output_type
#define tcc_get_symbol nuvoLibtcc_get_symbol
#define tcc_list_symbols nuvoLibtcc_list_symbols

#define tcc_delete nuvoTcc_delete
#define tcc_add_file nuvoTcc_add_file
#define tcc_compile_string nuvoTcc_compile_string
#define tcc_relocate nuvoTcc_relocate
#define tcc_add_library nuvoTcc_add_library
#define tcc_output_file nuvoTcc_output_file
#define tcc_run nuvoTcc_run
#define tcc_set_file_system nuvoTcc_set_file_system
#define tcc_add_quote_include_path nuvoTcc_add_quote_include_path

#include <nuvo/libtcc.h>

#endif
