// hostwarden: the local web service on port 2470 (updates, statistics, services, power, Wi-Fi).

#include "hostwarden/configuration.hpp"
#include "hostwarden/hostwarden.hpp"
#include "hostwarden/util.hpp"
#include "shell/program.hpp"

int main() {
  using vardel::hostwarden::Configuration;
  using vardel::hostwarden::MainError;
  namespace shell = vardel::shell;
  // The value shell::run returns becomes the exit status of the process. The service supplies its
  // configuration type, its settings and a callback that registers its work.
  return shell::run(shell::Program<Configuration>{
      .info = {.target = "hostwarden",
               .banner = "Tarny hostwarden {}",
               .log_working_directory = false,
               .check_shared_version = true,
               .ends_on_signal_itself = true},
      .members =
          [](shell::Members& members, const Configuration& configuration, std::monostate&) {
            // run_hostwarden gets the loaded configuration here, and its result is registered as
            // the sole member; the monostate parameter means there is no further state to pass.
            members.add_final("hostwarden", vardel::hostwarden::run_hostwarden(configuration));
          },
      .report = shell::Report::debug_form<MainError>(),
  });
}
