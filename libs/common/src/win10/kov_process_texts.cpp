/*
 * Defines the process-wide text buffers, zero-filled and so empty until written.
 */
#include "kov_process_texts.h"

char kov_os_version[KOV_PROCESS_TEXT_SIZE];
char kov_host_name[KOV_PROCESS_TEXT_SIZE];
char kov_app_version[KOV_PROCESS_TEXT_SIZE];
