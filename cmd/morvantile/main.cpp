#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>

#include <string>

#include "cli/cli.h"
#include "cli/interrupt.h"

int main(int argc, char** argv) {
  // Passphrases and keys live in this process's memory: it never leaves a core dump behind.
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
  ::prctl(PR_SET_DUMPABLE, 0);

  // A file-size limit makes a write fail (and the command report it) instead of killing the
  // process before it can remove what it had begun.
  ::signal(SIGXFSZ, SIG_IGN);

  morvantile::cli::Env env = morvantile::cli::DefaultEnv();
  morvantile::cli::watchInterruptions(env.Cancel);
  int status = morvantile::cli::Run(env, morvantile::cli::Args(argv + 1, argv + argc));
  morvantile::cli::endIfInterrupted();
  return status;
}
