#include "zorva/app/startup.hpp"

int main(int argc, char** argv) { app::run_app(argc, argv); }
