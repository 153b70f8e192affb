// qcore-dev: a developer's tool over the core library's pieces.
//
//   qcore-dev redact    reads standard input whole and writes it through the sensitive-text
//                       filter to standard output
//   qcore-dev build [--settings TEXT] [--profile FILE]
//                       lays the settings JSON text over the default app options, reads the
//                       profile file as engine JSON (none: an empty profile) and writes the
//                       built engine configuration to standard output; failures go to standard
//                       error with exit code 1
//   qcore-dev ray2 [--xray]
//                       reads a profile text of share links on standard input and writes the
//                       engine options of its outbounds to standard output; links that fail
//                       are reported on standard error
//   qcore-dev parse FILE [--out FILE] [--settings TEXT] [--full] [--warp-api URL]
//                       detects, converts, WARP-patches and validates the profile file and
//                       writes the engine JSON to the --out file (standard output without
//                       one; the engine and the parser print progress there too); failures go
//                       to standard error with exit code 1
// `build` and `parse` take --warp-api URL: the WARP account service to register devices with.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/parlox/parlox.h"
#include "core/v2/config/build.h"
#include "core/v2/config/parse/parse.h"
#include "core/v2/config/quarnvpn_options.h"
#include "core/v2/sensitivelog/text.h"
#include "tarvex/option/options.h"

namespace {

int Usage() {
  std::fputs(
      "usage: qcore-dev redact < text\n"
      "       qcore-dev build [--settings TEXT] [--profile FILE]\n"
      "       qcore-dev ray2 [--xray] < links\n"
      "       qcore-dev parse FILE [--out FILE] [--settings TEXT] [--full] [--warp-api URL]\n",
      stderr);
  return 2;
}

int Redact() {
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string out = core::v2::sensitivelog::Text(input);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

core::v2::config::BuildSettings WithWarpApi(const std::string& url) {
  core::v2::config::BuildSettings settings = core::v2::config::DefaultBuildSettings();
  if (!url.empty()) {
    core::v2::warp::ClientOptions client;
    client.base_url = url;
    settings.warp_client = core::v2::warp::NewAccountClient(client);
  }
  return settings;
}

int Build(int argc, char** argv) {
  std::string settings;
  std::string warp_api;
  std::string profile_text = "{}";
  for (int i = 2; i < argc; i += 2) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) return Usage();
    if (flag == "--settings") {
      settings = argv[i + 1];
    } else if (flag == "--warp-api") {
      warp_api = argv[i + 1];
    } else if (flag == "--profile") {
      std::ifstream file(argv[i + 1], std::ios::binary);
      if (!file) return Fail(std::string("read profile: cannot open ") + argv[i + 1]);
      profile_text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    } else {
      return Usage();
    }
  }
  auto options = core::v2::config::DefaultQuarnVPNOptions();
  auto applied = core::v2::config::ApplyQuarnVPNOptionsJSON(&options, settings);
  if (!applied.ok()) return Fail(applied.error().message());
  auto profile = tarvex::option::ParseOptions(profile_text);
  if (!profile.ok()) return Fail("read profile: " + profile.error().message());
  auto text = core::v2::config::BuildConfigJson(std::move(options), std::move(*profile),
                                                WithWarpApi(warp_api));
  if (!text.ok()) return Fail(text.error().message());
  std::fwrite(text->data(), 1, text->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int Ray2(int argc, char** argv) {
  if (argc > 3 || (argc == 3 && std::string_view(argv[2]) != "--xray")) return Usage();
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  auto json = core::parlox::Ray2Tarvex(input, argc == 3);
  if (!json.ok()) {
    std::string message = core::v2::sensitivelog::Text(json.error().message()) + "\n";
    std::fwrite(message.data(), 1, message.size(), stderr);
    return 1;
  }
  std::fwrite(json->data(), 1, json->size(), stdout);
  std::fputc('\n', stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

int Parse(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string file = argv[2];
  std::string out;
  std::string settings;
  std::string warp_api;
  bool full = false;
  for (int i = 3; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "--full") {
      full = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    if (flag == "--out") {
      out = std::filesystem::absolute(argv[++i]).string();  // before the folder change
    } else if (flag == "--settings") {
      settings = argv[++i];
    } else if (flag == "--warp-api") {
      warp_api = argv[++i];
    } else {
      return Usage();
    }
  }
  namespace parse = core::v2::config::parse;
  const auto build_settings = WithWarpApi(warp_api);
  tarvex::Result<std::string> json = tarvex::Error::New("not run");
  if (settings.empty() && !full) {
    json = parse::ParseConfig(file, build_settings);
  } else {
    auto options = core::v2::config::DefaultQuarnVPNOptions();
    auto applied = core::v2::config::ApplyQuarnVPNOptionsJSON(&options, settings);
    if (!applied.ok()) return Fail(applied.error().message());
    auto content = tarvex::option::ReadDocumentFile(file);
    if (!content.ok()) return Fail(content.error().message());
    json = parse::ParseConfigContent(*content, &options, full, build_settings);
  }
  if (!json.ok()) return Fail(core::v2::sensitivelog::Text(json.error().message()));
  if (out.empty()) {
    std::fwrite(json->data(), 1, json->size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::ofstream stream(out, std::ios::binary | std::ios::trunc);
  stream << *json;
  stream.close();
  return stream ? 0 : Fail("write " + out + " failed");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string_view command = argv[1];
  if (command == "redact" && argc == 2) return Redact();
  if (command == "build") return Build(argc, argv);
  if (command == "ray2") return Ray2(argc, argv);
  if (command == "parse") return Parse(argc, argv);
  return Usage();
}
