#pragma once

// The scripted HTTP server of tests/tools (python3) on a free port, for tests of the app's
// network clients: answers in sequence per path, every request recorded.

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <memory>
#include <string>
#include <vector>

#include "tarvex/testing/files_test_support.h"
#include "tarvex/testing/process_test_support.h"

namespace app::core::http_client::testing {

class ScriptedServer {
 public:
  // `script`: the JSON script (see scripted_http_server.py).
  explicit ScriptedServer(const std::string& script) : port_(tarvex::testing::FreePort()) {
    tarvex::testing::WriteText(dir_.File("script.json"), script);
    process_ = std::make_unique<tarvex::testing::Process>(
        std::vector<std::string>{"python3", ScriptPath(), "--port", std::to_string(port_),
                                 "--script", dir_.File("script.json"), "--log",
                                 dir_.File("requests.jsonl")},
        dir_.File("output.log"));
  }

  ::testing::AssertionResult Ready() const {
    return tarvex::testing::WaitForPeer(*process_, port_);
  }
  uint16_t port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // The requests received so far, each {"method", "path", "headers": [[name, value]...]}.
  std::vector<QJsonObject> Requests() const {
    std::vector<QJsonObject> out;
    const QString text =
        QString::fromStdString(tarvex::testing::ReadText(dir_.File("requests.jsonl")));
    for (const QString& line : text.split('\n', Qt::SkipEmptyParts)) {
      out.push_back(QJsonDocument::fromJson(line.toUtf8()).object());
    }
    return out;
  }
  // The value of header `name` (any case) in request `index`, or "" when absent.
  std::string Header(size_t index, const std::string& name) const {
    const auto requests = Requests();
    if (index >= requests.size()) return {};
    for (const auto& pair : requests[index]["headers"].toArray()) {
      const QJsonArray header = pair.toArray();
      if (header[0].toString().compare(QString::fromStdString(name), Qt::CaseInsensitive) == 0) {
        return header[1].toString().toStdString();
      }
    }
    return {};
  }

 private:
  // Found by walking up from the test's folder.
  static std::string ScriptPath() {
    QDir dir = QDir::current();
    do {
      const QString candidate =
          dir.filePath("tests/tools/scripted-http-server/scripted_http_server.py");
      if (QFile::exists(candidate)) return candidate.toStdString();
    } while (dir.cdUp());
    return "scripted_http_server.py";
  }

  tarvex::testing::TempDir dir_;
  uint16_t port_;
  std::unique_ptr<tarvex::testing::Process> process_;
};

}  // namespace app::core::http_client::testing
