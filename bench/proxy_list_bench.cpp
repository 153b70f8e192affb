// The proxies list under a core that streams a 2,000-member group: each `OutboundGroupList` on
// the app's path (read from the received bytes into rows, its first group sorted by delay and
// applied to the list model by tag), beside python's decoding of the same bytes
// (python3-protobuf, the decoder python3-grpcio hands the bytes to); and the grid's frame time
// under the software scene graph while the lists arrive.

#include <benchmark/benchmark.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QtQml/qqmlextensionplugin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <grpcpp/support/byte_buffer.h>

#include <optional>
#include <vector>

#include "app/features/proxy/proxies_sort.h"
#include "app/features/proxy/proxy_list_model.h"
#include "app/quarnvpncore/group_list.h"
#include "v2/qcore/qcore.pb.h"

Q_IMPORT_QML_PLUGIN(QuarnVPN_ProxyPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_LocalizationPlugin)
Q_IMPORT_QML_PLUGIN(QuarnVPN_DialogsPlugin)

namespace {

using app::features::proxy::ProxiesSort;
using app::features::proxy::ProxyListModel;
using app::quarnvpncore::GroupListRows;
using app::quarnvpncore::GroupRow;

constexpr int kMembers = 2000;

// Two lists of the same members whose delays differ, as a group test's successive lists do.
std::string ListBytes(int round) {
  qcore::OutboundGroupList list;
  auto* group = list.add_items();
  group->set_tag("select");
  group->set_type("selector");
  group->set_selectable(true);
  for (int i = 0; i < kMembers; ++i) {
    auto* item = group->add_items();
    item->set_tag("server-" + std::to_string(i) + " §x");
    item->set_tag_display("server-" + std::to_string(i));
    item->set_type(i % 3 == 0 ? "vless" : i % 3 == 1 ? "trojan" : "shadowsocks");
    item->set_url_test_delay(i % 7 == 0 ? 0 : 50 + (i * 37 + round * 101) % 2000);
    item->mutable_url_test_time()->set_seconds(1767225600 + round);
    item->set_is_visible(true);
    auto* ip = item->mutable_ipinfo();
    ip->set_ip("192.0.2." + std::to_string(i % 250));
    ip->set_country_code(i % 2 ? "de" : "us");
    ip->set_org(i % 5 ? "Hetzner Online GmbH" : "Example Hosting");
    ip->set_latitude(52.5);
    ip->set_longitude(13.4);
  }
  *group->mutable_selected() = group->items(0);
  return list.SerializeAsString();
}

QGuiApplication& App() {
  static int argc = 1;
  static char name[] = "proxy_list_bench";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_QUICK_BACKEND", "software");
    return new QGuiApplication(argc, argv);
  }();
  return *app;
}

// A list as the client receives it: the message in slices of an HTTP/2 frame's size, as the
// transport hands it over (the reader joins them first).
struct Received {
  explicit Received(const std::string& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 16384) {
      slices.emplace_back(bytes.substr(at, 16384));
    }
  }
  std::vector<grpc::Slice> slices;
};

// What the app keeps between lists: the stream's item the completion thread reads into, and
// the shown group.
struct AppState {
  GroupListRows item;
  std::optional<GroupRow> shown;
};

// One list on the app's path: read from the received bytes into the stream's item (the
// completion thread), its first group handed on (the facade), sorted by delay and kept, the
// group shown before handed back for a later list (the notifier), and applied to the grid's
// model (the page model).
void HandleList(const Received& list, AppState& app, ProxyListModel& model) {
  grpc::ByteBuffer buffer(list.slices.data(), list.slices.size());
  if (!grpc::SerializationTraits<GroupListRows>::Deserialize(&buffer, &app.item).ok()) {
    std::abort();
  }
  std::optional<GroupRow> group(std::move(app.item.items.front()));
  app::features::proxy::SortMembers(*group, ProxiesSort::kDelay);
  std::swap(app.shown, group);
  if (group) app.item.items.front() = std::move(*group);
  model.SetGroup(&*app.shown);
}

// The two lists in turn.
void BM_DecodeSortUpdate(benchmark::State& state) {
  App();
  const std::string bytes[2] = {ListBytes(0), ListBytes(1)};
  const Received lists[2] = {Received(bytes[0]), Received(bytes[1])};
  ProxyListModel model;
  AppState app;
  HandleList(lists[0], app, model);
  int round = 1;
  for (auto _ : state) {
    HandleList(lists[round++ % 2], app, model);
    benchmark::DoNotOptimize(model.rowCount());
  }
  state.counters["bytes"] = static_cast<double>(bytes[0].size());
}
BENCHMARK(BM_DecodeSortUpdate)->Unit(benchmark::kMicrosecond);

// The steps on their own: the reader into rows reused from the list before, ...
void BM_Read(benchmark::State& state) {
  const Received list(ListBytes(0));
  GroupListRows rows;
  for (auto _ : state) {
    grpc::ByteBuffer buffer(list.slices.data(), list.slices.size());
    (void)grpc::SerializationTraits<GroupListRows>::Deserialize(&buffer, &rows);
    benchmark::DoNotOptimize(rows.items.size());
  }
}
BENCHMARK(BM_Read)->Unit(benchmark::kMicrosecond);

// ... the generated decoder of the same bytes, for comparison (the app no longer runs it) ...
void BM_GeneratedDecode(benchmark::State& state) {
  const std::string bytes = ListBytes(0);
  for (auto _ : state) {
    qcore::OutboundGroupList list;
    list.ParseFromString(bytes);
    benchmark::DoNotOptimize(list.items_size());
  }
}
BENCHMARK(BM_GeneratedDecode)->Unit(benchmark::kMicrosecond);

// ... the sort of a list as read ...
void BM_Sort(benchmark::State& state) {
  GroupListRows lists[2];
  for (int i = 0; i < 2; ++i) (void)app::quarnvpncore::DecodeGroupList(ListBytes(i), lists[i]);
  int round = 0;
  for (auto _ : state) {
    app::features::proxy::SortMembers(lists[round++ % 2].items.front(), ProxiesSort::kDelay);
  }
}
BENCHMARK(BM_Sort)->Unit(benchmark::kMicrosecond);

// ... and the model's update between two sorted lists.
void BM_ModelUpdate(benchmark::State& state) {
  App();
  GroupListRows lists[2];
  for (int i = 0; i < 2; ++i) {
    (void)app::quarnvpncore::DecodeGroupList(ListBytes(i), lists[i]);
    app::features::proxy::SortMembers(lists[i].items.front(), ProxiesSort::kDelay);
  }
  ProxyListModel model;
  int round = 0;
  for (auto _ : state) model.SetGroup(&lists[round++ % 2].items.front());
}
BENCHMARK(BM_ModelUpdate)->Unit(benchmark::kMicrosecond);

// Python decoding the same bytes: the figure is the mean per list over 200 lists.
void BM_PythonDecode(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "proxy-list-bench";
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 2; ++i) {
    std::ofstream(dir / ("list" + std::to_string(i)), std::ios::binary) << ListBytes(i);
  }
  const std::string command = std::string("/usr/bin/python3 ") + QUARN_PROXY_LIST_DECODER + " " +
                              QUARN_CORE_PEER_PY_DIR + " " + (dir / "list0").string() + " " +
                              (dir / "list1").string() + " 200";
  double us = 0;
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    char line[256] = {0};
    if (!pipe || !fgets(line, sizeof line, pipe)) {
      state.SkipWithError("python3 decoder failed");
      if (pipe) pclose(pipe);
      break;
    }
    pclose(pipe);
    std::sscanf(line, "us_per_list=%lf", &us);
    state.SetIterationTime(us / 1e6);
  }
  state.counters["python_us_per_list"] = us;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PythonDecode)->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

// The grid of tiles, 900 x 700 (three columns), one frame per arriving list.
void BM_GridFrameSoftware(benchmark::State& state) {
  App();
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  QQmlEngine engine;
  ProxyListModel model;
  const Received lists[2] = {Received(ListBytes(0)), Received(ListBytes(1))};
  AppState app_state;
  HandleList(lists[0], app_state, model);
  QQmlComponent component(&engine);
  component.setData(R"(
      import QtQuick
      import QtQuick.Controls
      import QuarnVPN.Proxy
      ApplicationWindow {
          width: 900; height: 700; visible: true
          property alias model: grid.model
          GridView {
              id: grid
              anchors.fill: parent
              readonly property int columns: ProxyVisuals.columns(width)
              cellWidth: width / columns
              cellHeight: 76
              reuseItems: true
              delegate: ProxyTile {
                  required property string title
                  required property string type
                  required property string delayText
                  required property int delayLevel
                  required property string flag
                  required property string organisation
                  required property bool selected
                  width: grid.cellWidth - 8
                  height: grid.cellHeight - 8
              }
          }
      })",
                    QUrl());
  std::unique_ptr<QObject> root(component.create());
  if (!root) {
    state.SkipWithError(component.errorString().toStdString().c_str());
    return;
  }
  root->setProperty("model", QVariant::fromValue<QObject*>(&model));
  auto* window = qobject_cast<QQuickWindow*>(root.get());
  (void)window->grabWindow();
  int round = 1;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    HandleList(lists[round++ % 2], app_state, model);
    QCoreApplication::processEvents();
    const QImage frame = window->grabWindow();
    benchmark::DoNotOptimize(frame.width());
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_GridFrameSoftware)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
