#pragma once
// Who the tray application is: its id (the bus name, the settings file's name) and its name (the
// application name Qt files its caches under).
namespace zidi {

inline constexpr char kAppId[] = "com.vesk.fdgearmac";
inline constexpr char kAppName[] = "Ferrodock Zidi";

}  // namespace zidi
