#pragma once

namespace app::features::home {

// Registers `HomePage` as the screen of the route table's page of that name.
void RegisterHomePage();

}  // namespace app::features::home
