#include "ui/app_runner.h"

int main(int argc, char** argv) { return tindrel::ui::run(argc, argv); }
