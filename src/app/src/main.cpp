#include "zorva/app/ending_signals.hpp"
#include "zorva/app/startup.hpp"

int main(int argc, char** argv) {
    // Before anything else: a signal on any thread from here on ends the program in order.
    app::take_ending_signals();
    app::run_app(argc, argv);
}
