// The program: the application object and the process entry.
#include "shell/movraclientdemo.h"

movra::CMovraClientDemoApp theApp;

int main(int argc, char **argv)
{
    return movra::AfxWinMain(argc, argv);
}
