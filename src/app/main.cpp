/*
 * Passes the command line to app_main and exits with its result.
 */
#include "app/app_main.hpp"

int main(int argc, char** argv) { return qv::app_main(argc, argv); }
