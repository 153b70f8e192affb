/*
 * Turns the arguments of one process into one action of the core. A CLI11 tree, built once with
 * its defaults in place, writes the parsed values into a shared Flags record; ParseCli then
 * applies the root flags and hands that record to the function of the chosen command. The working
 * folder is entered before a command runs, so relative paths count from there. Results go to
 * standard output, and an error that a command returns becomes a fatal log line and exit code 1.
 * `command` works differently: it is a gRPC client of a core that already runs elsewhere, with
 * detached threads that print its streams.
 */
#include "core/cmd/cmd.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/cmd/extension.h"
#include "core/cmd/print.h"
#include "core/v2/config/build.h"
#include "core/v2/config/parse/parse.h"
#include "core/v2/config/quarnvpn_options.h"
#include "core/v2/config/warp.h"
#include "core/v2/qcore/instance/instance.h"
#include "core/v2/qcore/instance/standalone.h"
#include "core/v2/qcore/mtls.h"
#include "core/v2/qcore/profile/profile.h"
#include "core/v2/qcore/setup.h"
#include "core/v2/sensitivelog/stdlog.h"
#include "core/v2/sensitivelog/text.h"
#include "tarvex/common/context.h"
#include "tarvex/common/private_file.h"
#include "tarvex/log/factory.h"
#include "tarvex/log/format.h"
#include "tarvex/log/std_logger.h"
#include "tarvex/log/writer.h"
#include "tarvex/option/codec.h"
#include "tarvex/option/options.h"
#include "tarvex/option/types.h"
#include "v2/qcore/qcore_service.grpc.pb.h"

namespace core::cmd {
namespace {

namespace fs = std::filesystem;
namespace config = ::core::v2::config;
namespace qcore = ::core::v2::qcore;
namespace sensitivelog = ::core::v2::sensitivelog;
using config::QuarnVPNOptions;
using tarvex::Error;
using tarvex::Result;
using tarvex::Status;

// ExecCommandGrpc dials this address, on loopback and without TLS. `command` starts no core of its
// own, so a `run` in another process has to be serving here already.
constexpr char kControlServer[] = "127.0.0.1:17078";
// The outbound tags that `command` selects in the "select" group, in order.
constexpr const char* kCommandTags[] = {"m4 § 0", "warp in warp § 1", "LocalIP § 2",
                                        "WarpInWarp✅ § 3"};
constexpr char kTunnelRefusal[] = "Windows TUN helper requires an authenticated application session";
constexpr char kHelperRefusal[] = "Windows TUN requires the protected dedicated helper";
// The type name printed for the outbound of `warp`.
constexpr char kOutboundTypeName[] = "tarvex.option.Outbound";

// Gives the text after "error: " in the result lines of Profile and GenerateWarp. A success reads
// "<nil>"; a failure passes through sensitivelog::Text before it is printed.
std::string ErrorText(const Status& status) {
  return status.ok() ? std::string("<nil>") : sensitivelog::Text(status.error().message());
}

// Callers depend on this not returning: Instance dereferences its Result right after the check
// that calls Fatal, and would read the value of a failed one if control came back.
[[noreturn]] void Fatal(std::string_view message) {
  tarvex::log::Fatal(std::string(message));
  std::exit(1);  // the logger has already ended the process
}

// The plain logger's fatal form: the dated line, then exit code 1.
[[noreturn]] void PlainFatal(std::string_view line) {
  sensitivelog::StdLog(line);
  // _exit skips the stdio flush of a normal exit, so buffered output has to be pushed out here or
  // it is lost.
  std::fflush(stdout);
  std::fflush(stderr);
  // The stream printers may still be in the client library: no static destructors under them.
  _exit(1);
}

// The code appears as its number, not its name: UNIMPLEMENTED with the message "x" reads "rpc
// error: code = 12 desc = x".
std::string GrpcErrorText(const grpc::Status& status) {
  return "rpc error: code = " + std::to_string(static_cast<int>(status.error_code())) +
         " desc = " + status.error_message();
}

// The flags and values of one process; bound into the tree.
struct Flags {
  std::string directory;
  bool disable_color = false;
  // build, instance and run bind their configuration flags to this same record. Their functions
  // work on a copy, because Flags reaches them as const.
  QuarnVPNOptions options;
  std::string config_path;
  // Empty means that no settings file was given. Otherwise Build and Instance replace their copy
  // of `options` with the record read from this file.
  std::string options_path;
  std::string output;
  std::string parse_path;
  std::string output_parse;
  std::string gen_path;
  // Filled so that the parser accepts the extra arguments; no command reads it.
  std::vector<std::string> ignored;
  std::string profile_url;
  std::string tunnel_action;
  std::string helper_pipe;
  uint32_t helper_owner = 0;
  std::string allow_origin;
};

// Adds the configuration flags bound to the one options record; the flag defaults are written
// into the record first.
void AddQConfigFlags(CLI::App* command, Flags& f) {
  // The options keep references into `f` and write through them during the parse, so `f` must stay
  // at its address as long as the command exists.
  QuarnVPNOptions& o = f.options;
  command->add_option("-c,--config", f.config_path, "proxy config path or url")->required();
  command->add_option("-d,--quarnvpn", f.options_path, "QuarnVPN Setting JSON Path");
  command->add_flag("--full-config", o.enable_full_config,
                    "allows including tags other than output");
  // This and --log-level below write the same field, so both names show the same default in the
  // help.
  command->add_option("--log", o.log_level, "log level")->capture_default_str();
  command->add_flag("--tun", o.inbound.enable_tun, "Enable Tun");
  command->add_flag("--tun-service", o.inbound.enable_tun_service, "Enable Tun Service");
  command->add_flag("--system-proxy", o.inbound.set_system_proxy, "Enable System Proxy");
  command->add_option("--in-proxy-port", o.inbound.mixed_port, "Input Mixed Port")
      ->capture_default_str();
  command->add_flag("--fragment", o.tls_tricks.enable_fragment, "Enable Fragment");
  command->add_option("--fragment-size", o.tls_tricks.fragment_size, "FragmentSize")
      ->capture_default_str();
  command->add_option("--fragment-sleep", o.tls_tricks.fragment_sleep, "FragmentSleep")
      ->capture_default_str();
  command->add_flag("--padding", o.tls_tricks.enable_padding, "Enable Padding");
  command->add_option("--padding-size", o.tls_tricks.padding_size, "PaddingSize")
      ->capture_default_str();
  command->add_flag("--mixed-sni-case", o.tls_tricks.mixed_sni_case, "MixedSNICase");
  command
      ->add_option("--dns-remote", o.dns.remote_dns_address,
                   "RemoteDNS (8.8.8.8, https://8.8.8.8/dns-query)")
      ->capture_default_str();
  command
      ->add_option("--dns-direct", o.dns.direct_dns_address,
                   "DirectDNS (8.8.8.8, https://8.8.8.8/dns-query)")
      ->capture_default_str();
  command->add_option("--web-secret", o.clash_api_secret, "Web Server Secret");
  command->add_option("--web-port", o.clash_api_port, "Web Server Port")->capture_default_str();
  command->add_option("--log-level", o.log_level, "log level")->capture_default_str();
}

// The one record of the process: the defaults with the flag defaults on top.
QuarnVPNOptions CommandLineOptions() {
  // A field whose flag is not given keeps the value set here: `build -c p.json` gets web port
  // 6756. With -d, Build and Instance take the file's record instead, and these values do not
  // reach it.
  QuarnVPNOptions o = config::DefaultQuarnVPNOptions();
  o.clash_api_port = 6756;
  o.tls_tricks.fragment_size = "2-4";
  o.tls_tricks.fragment_sleep = "2-4";
  o.tls_tricks.padding_size = "1300-1400";
  o.log_level = "warn";
  o.inbound.mixed_port = 12334;
  o.dns.remote_dns_address = "1.1.1.1";
  o.dns.direct_dns_address = "1.1.1.1";
  return o;
}

// Applies the two root flags after the parse and before the command's function. A refusal by the
// parser comes earlier, so it is logged in the default format even when --disable-color was given.
void PreRun(const Flags& f) {
  if (f.disable_color) {
    tarvex::log::Formatter formatter;
    formatter.base_time = tarvex::log::Clock::now();
    formatter.disable_colors = true;
    // Kept for the process: the logger writes through it.
    static auto* factory = new std::shared_ptr<tarvex::log::ObservableFactory>(
        tarvex::log::NewDefaultFactory(tarvex::Context::Background(), formatter,
                                       tarvex::log::StderrWriter(), "", nullptr, false));
    tarvex::log::SetStdLogger((*factory)->Logger());
  }
  if (!f.directory.empty()) {
    std::error_code ec;
    // A path that exists but is no folder skips the creation and fails at chdir with the system's
    // own error text.
    if (fs::status(f.directory, ec).type() == fs::file_type::not_found || ec) {
      fs::create_directories(f.directory, ec);  // a failure shows at the change below
    }
    if (::chdir(f.directory.c_str()) != 0) {
      Fatal("chdir " + f.directory + ": " + std::strerror(errno));
    }
  }
}

Result<tarvex::option::Options> ReadConfigAt(const std::string& path) {
  auto text = tarvex::option::ReadDocumentFile(path);
  // A read failure gets the path in front; a parse failure is passed on in the words of
  // ParseOptions.
  if (!text.ok()) return Error::New("open " + path + ": " + text.error().message());
  return tarvex::option::ParseOptions(*text);
}

// Writes a result with credentials, owner-only, and names the absolute path.
Status WriteResult(const std::string& output, std::string_view json) {
  std::error_code ec;
  // A relative path is joined to the current folder, so `-D rel` with `-o out.json` gives
  // rel/out.json below the starting folder. The write and the message both use this one string and
  // cannot name different files.
  std::string path = fs::absolute(output, ec).string();
  if (ec) return Error::New("output path " + output + ": " + ec.message());
  TVX_RETURN_IF_ERROR(tarvex::common::WritePrivateFile(path, json));
  Print("result successfully written to  " + path + "\n");
  return Status();
}

// -D is in force already (preRun changed into it), so every path is taken once, as given.
Status Build(const Flags& f) {
  TVX_ASSIGN_OR_RETURN(auto profile, ReadConfigAt(f.config_path));
  QuarnVPNOptions record = f.options;
  if (!f.options_path.empty()) {
    // The file replaces the whole record, it is not merged: with --web-port 7000 on the command
    // line and port 9000 in the file, the result has 9000.
    TVX_ASSIGN_OR_RETURN(record, qcore::instance::ReadQuarnVPNOptionsAt(f.options_path));
  }
  TVX_ASSIGN_OR_RETURN(auto json, config::BuildConfigJson(record, std::move(profile)));
  if (!f.output.empty()) return WriteResult(f.output, json);
  // The JSON is printed without a line feed of its own; the launcher adds one after the command.
  Print(json);
  return Status();
}

// Takes its input through the converter, so share links work here, while Build reads engine JSON
// alone. None of the configuration flags has a part in it.
Status Parse(const Flags& f) {
  // The conversion changes into the profile's folder; -o is taken against that folder.
  TVX_ASSIGN_OR_RETURN(auto json, config::parse::ParseConfig(f.parse_path));
  if (!f.output_parse.empty()) return WriteResult(f.output_parse, json);
  Print(json);
  return Status();
}

// Shows that a configuration can be generated from the path. The generated text is dropped and
// success is just a debug line. The argument is optional, so a missing one arrives as an empty
// path.
void Gen(const Flags& f) {
  ::qcore::GenerateConfigRequest request;
  request.set_path(f.gen_path);
  auto generated = qcore::GenerateConfig(request);
  if (!generated.ok()) Fatal(generated.error().message());
  tarvex::log::Debug("Configuration generated");
}

void GenCert() {
  // The owner-only folder has to exist before keys are written into it, and nothing is generated
  // when it cannot be made. The path is relative and so lies below the -D folder.
  Status made = tarvex::common::MakePrivateDirs("data/cert");
  if (!made.ok()) Fatal("Error: " + made.error().message());
  (void)qcore::GenerateCertificateFile("data/cert/server-cert.pem", "data/cert/server-key.pem",
                                       true);
  (void)qcore::GenerateCertificateFile("data/cert/client-cert.pem", "data/cert/client-key.pem",
                                       true);
}

// Blocks until SIGINT or SIGTERM.
void WaitForStopSignal() {
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // The pending wait is the work that keeps run() from returning at once. When a signal arrives
  // the empty handler runs, no work is left, and run() ends. The set also replaces the default
  // action of both signals, so the process lives on and Instance can close its core.
  signals.async_wait([](const boost::system::error_code&, int) {});
  io.run();
}

void Instance(const Flags& f) {
  // Declared before the instance, which is given its address, so the record is destroyed after it.
  QuarnVPNOptions record = f.options;
  if (!f.options_path.empty()) {
    auto read = qcore::instance::ReadQuarnVPNOptionsAt(f.options_path);
    if (!read.ok()) Fatal(read.error().message());
    record = *std::move(read);
  }
  auto instance = qcore::instance::RunInstanceString(&record, f.config_path);
  if (!instance.ok()) Fatal(instance.error().message());
  const std::string url = qcore::instance::ConnectivityCheckUrl();
  // Pings do not decide whether the command goes on: the status of the average is dropped, and a
  // failed single ping below is a warning. The instance stays up without connectivity.
  auto [average, average_status] = (*instance)->PingAverage(url, 4);
  (void)average_status;
  tarvex::log::Info("Average Ping to Cloudflare : ",
                    tarvex::option::FormatDuration(average.count()), "\n");
  for (int attempt = 1; attempt <= 4; ++attempt) {
    auto [took, status] = (*instance)->Ping(url);
    if (!status.ok()) {
      tarvex::log::Warn(attempt, " Error ", status.error().message(), "\n");
    } else {
      tarvex::log::Info(attempt, " Ping time: ", tarvex::option::FormatDuration(took.count()),
                        " ms", "\n");
    }
  }
  tarvex::log::Info("Instance is running on port socks5://127.0.0.1:", (*instance)->ListenPort(),
                    "\n");
  tarvex::log::Info("Press Ctrl+C to exit", "\n");
  WaitForStopSignal();
  tarvex::log::Info("CTRL+C recived-->stopping", "\n");
  (void)(*instance)->Close();
}

// A failure is part of the printed line and not of the exit code; the function returns normally in
// both cases.
void Profile(const Flags& f) {
  auto entity = qcore::profile::AddByUrl(f.profile_url, "", false);
  Print("result type=" + ::profile::ProfileEntity::descriptor()->full_name() +
        " error: " + ErrorText(entity.ok() ? Status() : Status(entity.error())));
}

// The standalone run sets the core up itself (the plain server on 127.0.0.1:17078) and prints
// its own failures.
void Run(const Flags& f) {
  // A copy, because RunStandalone takes a pointer to a record that may be written and `f` is
  // const.
  QuarnVPNOptions record = f.options;
  (void)qcore::instance::RunStandalone(f.options_path, f.config_path, &record);
}

// Three steps, each fed by the one before: the WARP information, an outbound made from its config,
// and that outbound as JSON. The first failure is kept and the later steps are skipped, so the
// result line is printed once whatever happened. ParseCli drops the returned status.
Status GenerateWarp() {
  Status failure;
  auto info = config::GenerateWarpInfo("", "", "", config::DefaultBuildSettings());
  if (!info.ok()) {
    failure = info.error();
  } else {
    auto outbound = config::GenerateWarpTarvex("", 0, "", "", "", info->config, "",
                                               config::DefaultBuildSettings());
    if (!outbound.ok()) {
      failure = outbound.error();
    } else {
      auto json = tarvex::option::WriteJsonText(*outbound, 4);
      if (!json.ok()) {
        Print("Error marshaling Tarvex configuration: " + json.error().message() + "\n");
        failure = json.error();
      } else {
        Print(*json + "\n");
      }
    }
  }
  Print(std::string("result type=") + kOutboundTypeName + " error: " + ErrorText(failure));
  if (!failure.ok()) Print("Error: " + ErrorText(failure));
  return failure;
}

// The parser has already limited the action to eight words. Two do nothing, activate waits a
// second, and the other five print the refusal. Its "exitCode:1" is text: the function returns
// normally and the process ends with 0.
void Tunnel(const Flags& f) {
  const std::string& a = f.tunnel_action;
  if (a == "exit" || a == "deactivate") return;
  if (a == "activate") {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return;
  }
  Print("exitCode:1 msg=" + std::string(kTunnelRefusal));
}

// Prints what arrives on one stream until it fails.
template <class Message>
void CoreLogger(std::shared_ptr<::qcore::Core::Stub> stub, std::shared_ptr<grpc::ClientContext> ctx,
                std::unique_ptr<grpc::ClientReader<Message>> reader, std::string name) {
  // Runs on a detached thread. `ctx` and `stub` are not named in the body but are held by it,
  // because the reader works on that context until Finish returns.
  Message message;
  while (reader->Read(&message)) {
    sensitivelog::StdLog("Received " + name +
                         " message type: " + Message::descriptor()->full_name());
  }
  // Read gives false at a normal end and at a failure alike; Finish tells which it was. A stream
  // still open at the shared deadline ends here with code 4.
  grpc::Status status = reader->Finish();
  sensitivelog::StdLog("could not receive " + name + " : " + GrpcErrorText(status));
}

template <class Message, class Open>
void StartPrinter(const std::shared_ptr<::qcore::Core::Stub>& stub,
                  std::chrono::system_clock::time_point deadline, const char* name, Open open) {
  // A ClientContext serves one call and cannot be used again, so each stream gets its own, and so
  // does each unary call in ExecCommandGrpc.
  auto ctx = std::make_shared<grpc::ClientContext>();
  ctx->set_deadline(deadline);
  ::qcommon::Empty empty;
  std::unique_ptr<grpc::ClientReader<Message>> reader = open(*stub, ctx.get(), empty);
  if (reader == nullptr) PlainFatal("could not stream: stream not opened");
  // Nothing joins this thread: it ends when its stream does, or with the process.
  std::thread(CoreLogger<Message>, stub, ctx, std::move(reader), std::string(name)).detach();
}

void ExecCommandGrpc() {
  // The channel connects when it is first used. With no server listening this still succeeds, and
  // the process ends at the first SelectOutbound.
  auto channel = grpc::CreateChannel(kControlServer, grpc::InsecureChannelCredentials());
  if (channel == nullptr) PlainFatal("did not connect: no channel");
  std::shared_ptr<::qcore::Core::Stub> stub = ::qcore::Core::NewStub(channel);
  // One point in time for the streams and calls together, not 100 seconds for each. The pauses
  // take 4 x 1 s in the loop and 10 s after it, which leaves 86 s for the calls.
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(100);
  using ::qcore::Core;
  StartPrinter<::qcore::CoreInfoResponse>(
      stub, deadline, "coreinfo",
      [](Core::Stub& s, grpc::ClientContext* c, const ::qcommon::Empty& e) {
        return s.CoreInfoListener(c, e);
      });
  StartPrinter<::qcore::OutboundGroupList>(
      stub, deadline, "alloutbounds",
      [](Core::Stub& s, grpc::ClientContext* c, const ::qcommon::Empty& e) {
        return s.OutboundsInfo(c, e);
      });
  StartPrinter<::qcore::OutboundGroupList>(
      stub, deadline, "mainoutbounds",
      [](Core::Stub& s, grpc::ClientContext* c, const ::qcommon::Empty& e) {
        return s.MainOutboundsInfo(c, e);
      });
  StartPrinter<::qcore::LogMessage>(
      stub, deadline, "log", [](Core::Stub& s, grpc::ClientContext* c, const ::qcommon::Empty& e) {
        return s.LogListener(c, e);
      });
  for (const char* tag : kCommandTags) {
    {
      // A test of the "auto" group goes before each selection. Its outcome is dropped, so a failed
      // test does not stop the loop.
      grpc::ClientContext ctx;
      ctx.set_deadline(deadline);
      ::qcore::UrlTestRequest request;
      request.set_group_tag("auto");
      ::qcommon::Response reply;
      (void)stub->UrlTest(&ctx, request, &reply);
    }
    sensitivelog::StdLog(std::string("Sending: ") + tag);
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    ::qcore::SelectOutboundRequest request;
    request.set_group_tag("select");
    request.set_outbound_tag(tag);
    ::qcommon::Response reply;
    grpc::Status status = stub->SelectOutbound(&ctx, request, &reply);
    // The first tag that is refused ends the process, and the tags after it are not sent.
    if (!status.ok()) PlainFatal(std::string("could not greet: ") + tag + " " + GrpcErrorText(status));
    sensitivelog::StdLog(std::string("Received: ") + tag + " " + reply.ShortDebugString());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Leaves the printers time to show what follows the last selection; they end with the process.
  std::this_thread::sleep_for(std::chrono::seconds(10));
}

// Commands that take any arguments and use none (for gen: none after the path).
void IgnoreArguments(CLI::App* command, Flags& f) {
  // Accepts from none to an unlimited number, and the empty group keeps the argument out of the
  // help. Positional arguments fill in the order they were added, so gen adds `path` before this
  // call; the other way round its path would be swallowed here.
  command->add_option("arguments", f.ignored)->expected(0, -1)->group("");
}

// The usage line of `tunnel` names its arguments.
class TunnelFormatter : public CLI::Formatter {
 public:
  // Replaces the usage line alone; the rest of the help still comes from CLI::Formatter.
  std::string make_usage(const CLI::App*, std::string) const override {
    return "Usage: QuarnVPNCli tunnel run/start/stop/install/uninstall/activate/deactivate/exit\n";
  }
};

// The tree, its flags and the record: made once, kept for the process.
struct Tree {
  CLI::App app{"", "QuarnVPNCli"};
  Flags flags;
  // Not owned: `app` owns its subcommands. ParseCli compares these pointers with the parsed
  // command, so a new command needs a pointer here and a branch there.
  CLI::App* command = nullptr;
  CLI::App* build = nullptr;
  CLI::App* gen = nullptr;
  CLI::App* extension = nullptr;
  CLI::App* instance = nullptr;
  CLI::App* parse = nullptr;
  CLI::App* profile = nullptr;
  CLI::App* run = nullptr;
  CLI::App* warp = nullptr;
  CLI::App* windows_helper = nullptr;
  CLI::App* tunnel = nullptr;
  CLI::App* gen_cert = nullptr;

  Tree() {
    // Has to precede AddQConfigFlags, since capture_default_str copies the current value into the
    // help at once. Set later, the help would not show 6756 or 12334.
    flags.options = CommandLineOptions();
    // Makes app.exit print the whole help with the error instead of a short hint.
    app.failure_message(CLI::FailureMessage::help);
    app.add_option("-D,--directory", flags.directory, "set working directory");
    app.add_flag("--disable-color", flags.disable_color, "disable color output");

    auto add = [this](const char* name, const char* description) {
      CLI::App* sub = app.add_subcommand(name, description);
      sub->fallthrough();  // the root's flags are valid after the command's name
      return sub;
    };
    command = add("command", "command");
    IgnoreArguments(command, flags);
    build = add("build", "Build configuration");
    IgnoreArguments(build, flags);
    build->add_option("-o,--output", flags.output, "write result to file path instead of stdout");
    AddQConfigFlags(build, flags);
    gen = add("gen", "gen configuration");
    gen->add_option("path", flags.gen_path, "profile file path");
    IgnoreArguments(gen, flags);
    extension = add("extension", "extension configuration");
    extension->add_option("--allow-origin", flags.allow_origin,
                          "the one web origin admitted to call the core (none: no web page)");
    instance = add("instance", "instance");
    IgnoreArguments(instance, flags);
    // No IgnoreArguments here: a second path is refused, not dropped.
    parse = add("parse", "Parse configuration");
    parse->add_option("path", flags.parse_path, "profile file path")->required();
    parse->add_option("-o,--output", flags.output_parse,
                      "write result to file path instead of stdout");
    profile = add("profile", "profile");
    profile->add_option("url", flags.profile_url, "subscription URL");
    run = add("run", "run");
    IgnoreArguments(run, flags);
    warp = add("warp", "warp configuration");
    windows_helper = add("windows-helper", "");
    windows_helper->group("");  // hidden
    windows_helper->add_option("--pipe", flags.helper_pipe, "local endpoint");
    windows_helper->add_option("--owner", flags.helper_owner, "owning process")
        ->capture_default_str();
    tunnel = add("tunnel", "Tunnel Service run/start/stop/install/uninstall/activate/deactivate/exit");
    tunnel->formatter(std::make_shared<TunnelFormatter>());
    tunnel->add_option("action", flags.tunnel_action)
        ->required()
        ->check(CLI::IsMember(
            {"run", "start", "stop", "install", "uninstall", "activate", "deactivate", "exit"}));
    gen_cert = add("gen-cert", "Generate certification for web server");
    IgnoreArguments(gen_cert, flags);
    AddQConfigFlags(instance, flags);
    AddQConfigFlags(run, flags);
  }
};

// Built on first use, so the load-time constant below and ParseCli get the same tree whichever
// comes first. It is never deleted or moved, as its options refer to its own flags.
Tree& TheTree() {
  static Tree* tree = new Tree();
  return *tree;
}

// Made when the library loads, as the tree's record is.
[[maybe_unused]] const bool kTreeMade = (TheTree(), true);

}  // namespace

Status ParseCli(const std::vector<std::string>& args) {
  Tree& t = TheTree();
  // This overload of CLI11 takes arguments from the back: {"build", "-c", "p.json"} has to go in
  // as {"p.json", "-c", "build"}.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    t.app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) {  // --help and its kin
      t.app.exit(e, std::cout, std::cerr);
      std::cout.flush();
      return Status();
    }
    // Once windows-helper has been recognised its usage is left out, and just the fatal line below
    // is written.
    if (!t.windows_helper->parsed()) {
      t.app.exit(e, std::cout, std::cerr);
      std::cerr.flush();
    }
    Fatal(e.what());
  }
  // Holds the parsed commands in order. With none, the help is the result and PreRun is not
  // reached, so -D makes no folder.
  std::vector<CLI::App*> chosen = t.app.get_subcommands();
  if (chosen.empty()) {
    Print(t.app.help());
    return Status();
  }
  PreRun(t.flags);
  CLI::App* c = chosen.front();
  const Flags& f = t.flags;
  if (c == t.command) {
    ExecCommandGrpc();
  } else if (c == t.build) {
    Status built = Build(f);
    if (!built.ok()) Fatal(built.error().message());
  } else if (c == t.gen) {
    Gen(f);
  } else if (c == t.extension) {
    Status served = StartTestExtensionServer(f.allow_origin);
    if (!served.ok()) Fatal(served.error().message());
  } else if (c == t.instance) {
    Instance(f);
  } else if (c == t.parse) {
    Status parsed = Parse(f);
    if (!parsed.ok()) Fatal(parsed.error().message());
  } else if (c == t.profile) {
    Profile(f);
  } else if (c == t.run) {
    Run(f);
  } else if (c == t.warp) {
    (void)GenerateWarp();
  } else if (c == t.windows_helper) {
    // Reached with well-formed arguments; the pipe and owner values are parsed and then not used.
    Fatal(kHelperRefusal);
  } else if (c == t.tunnel) {
    Tunnel(f);
  } else if (c == t.gen_cert) {
    GenCert();
  }
  return Status();
}

}  // namespace core::cmd
