// The extension's process enters the platform's extension runtime directly;
// the runtime creates a NotificationService for every push it is handed.
#include "platform/Foundation/NSExtensionMain.h"

int main(int argc, char** argv) { return NSExtensionMain(argc, argv); }
