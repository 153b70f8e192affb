/*
 * Decides which DNS server answers a request and builds those servers from the options. Exchange
 * (whole messages) and Lookup (names) try the cache, then walk the rules through MatchDNS and ask
 * the chosen transport through the shared client, moving on to later rules when an address-limited
 * one does not work out. Lookup also consults the static table before the rules and again after a
 * failure. NewDNSRouter creates the router, CompleteConstruction must then supply the static table
 * and run the loop check, and Start comes after that.
 */
#include "tarvex/dns/router/router.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "tarvex/adapter/cache_file.h"
#include "tarvex/adapter/context.h"
#include "tarvex/common/dialer/dialer.h"
#include "tarvex/common/service_registry.h"
#include "tarvex/common/start_up.h"
#include "tarvex/common/taskmonitor/monitor.h"
#include "tarvex/dns/errors.h"
#include "tarvex/dns/h3/transport.h"
#include "tarvex/dns/https/transport.h"
#include "tarvex/dns/quic/transport.h"
#include "tarvex/dns/resolve_dialer.h"
#include "tarvex/dns/tls/transport.h"
#include "tarvex/route/rule/dns_rule.h"
#include "tarvex/transport/fakeip/transport.h"

namespace tarvex::dns::router {

namespace {

constexpr std::string_view kNoRule = "<nil>";

// A null transport gives false, because dynamic_cast of a null pointer is null.
bool IsFakeIP(const Transport* transport) {
  return dynamic_cast<const adapter::FakeIPTransport*>(transport) != nullptr;
}

// Removes one dot at most: "a.test." becomes "a.test", while the root name "." stays as it is.
std::string WithoutFinalDot(std::string_view name) {
  if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

std::string JoinAddresses(const std::vector<IPAddr>& addresses) {
  std::string out;
  for (const auto& address : addresses) {
    if (!out.empty()) out.push_back(' ');
    out += address.ToString();
  }
  return out;
}

// The response check of a rule with an address limit: the answer's addresses go into the
// request's record (the one the rule was matched against), then the whole rule decides.
ResponseChecker AddressLimitChecker(std::shared_ptr<adapter::InboundContext> metadata,
                                    std::shared_ptr<adapter::DNSRule> rule) {
  return [metadata = std::move(metadata),
          rule = std::move(rule)](const std::vector<IPAddr>& addresses) {
    // The assignment replaces the addresses of an earlier attempt, so the rule judges this answer
    // alone. Both captures are shared pointers and stay valid for as long as the client holds the
    // checker.
    metadata->destination_addresses = addresses;
    return rule->MatchAddressLimit(*metadata);
  };
}

std::string RuleText(const std::shared_ptr<adapter::DNSRule>& rule) {
  return rule ? rule->String() : std::string(kNoRule);
}

}  // namespace

// Makes a question's text fit on one log line: the leading semicolon goes, tabs become spaces and
// runs of spaces shrink to one. ";a.test.\tIN\t A" becomes "a.test. IN A".
std::string FormatQuestion(std::string_view text) {
  if (!text.empty() && text.front() == ';') text.remove_prefix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\t') c = ' ';
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The static table.

std::optional<std::vector<IPAddr>> StaticTable::Lookup(std::string_view name) {
  // A failed lookup and an empty one both become nullopt, so a caller that gets a value has at
  // least one address. Internal entries are refused here.
  auto found = table_->LookupStaticIP(name, Strategy::kAsIs, /*refuse_internal=*/true);
  if (!found.ok() || found->empty()) return std::nullopt;
  return std::move(*found);
}

void StaticTable::AddIfInternal(std::string_view name, const std::vector<IPAddr>& addresses) {
  table_->Add2staticDnsIfInternal(name, addresses);
}

// ---------------------------------------------------------------------------------------------
// The rule walk.

Strategy DNSRouter::StrategyOf(const Transport* transport) const {
  // The transport's address is the key, and a server without a strategy of its own falls back to
  // the router's default.
  auto it = transport_strategy_.find(transport);
  return it != transport_strategy_.end() ? it->second : default_strategy_;
}

// Finds the first usable rule after position `start` and the server it names. A start of -1 begins
// at rule 0; after rule 2 failed, a start of 2 resumes at rule 3. When no rule is left, the
// default server is returned with a null rule and index -1, which callers treat as the end of the
// walk.
Result<DNSRouter::Match> DNSRouter::MatchDNS(const Context& ctx, bool allow_fake_ip, int start,
                                             bool address_query) {
  auto metadata = adapter::ContextFrom(ctx);
  if (!metadata) return Error::New("no context");
  for (size_t i = start < 0 ? 0 : static_cast<size_t>(start) + 1; i < rules_.size(); ++i) {
    const auto& rule = rules_[i];
    // An address limit is judged on the addresses in the answer, so such a rule is passed over for
    // a query that asks for none.
    if (rule->WithAddressLimit() && !address_query) continue;
    // All rules are matched against the same record, so what the previous match cached there must
    // be cleared before the next one.
    adapter::ResetRuleCache(*metadata);
    if (!rule->Match(*metadata)) continue;
    std::string tag = rule->Outbound();
    auto it = transport_map_.find(tag);
    // A rule that names an unknown server does not fail the request: it is logged and the walk
    // goes on. The map holds servers with a configured tag, so one known by its position alone
    // can't be reached from a rule.
    if (it == transport_map_.end()) {
      logger_->ErrorContext(ctx, "transport not found: ", tag);
      continue;
    }
    const bool fake_ip = IsFakeIP(it->second.get());
    // Callers that need real addresses pass false and continue with the next rule.
    if (fake_ip && !allow_fake_ip) continue;
    logger_->DebugContext(ctx, "match[", i, "] ", rule->String(), " => ", tag);
    // The rule's settings are layered on a copy of the context, so they apply to this attempt and
    // are gone when a later rule is tried.
    Context chosen = ctx;
    // Fake-IP answers bypass the cache whatever the rule says.
    if (fake_ip || rule->DisableCache()) chosen = ContextWithDisableCache(chosen, true);
    if (auto ttl = rule->RewriteTTL()) chosen = ContextWithRewriteTTL(chosen, *ttl);
    if (auto subnet = rule->ClientSubnet()) chosen = ContextWithClientSubnet(chosen, *subnet);
    return Match{std::move(chosen), it->second, StrategyOf(it->second.get()), rule,
                 static_cast<int>(i)};
  }
  return Match{ctx, default_transport_, StrategyOf(default_transport_.get()), nullptr, -1};
}

// ---------------------------------------------------------------------------------------------
// Requests.

asio::awaitable<Result<DNSMessagePtr>> DNSRouter::Exchange(Context ctx, DNSMessagePtr message) {
  if (!message) co_return ErrInvalidArgument();
  const bool has_question = !message->questions.empty();
  std::string question;
  if (has_question) {
    question = FormatQuestion(message->questions.front().ToString());
    logger_->DebugContext(ctx, "exchange ", question);
  }
  // A cached response skips the rule walk but still reaches the reverse mapping below.
  // from_fake_ip stays false for it, which fits because fake-IP exchanges run with the cache
  // disabled.
  DNSMessagePtr response = client_->ExchangeCache(ctx, *message);
  bool from_fake_ip = false;
  if (!response) {
    auto [request_ctx, metadata] = adapter::ExtendContext(ctx);
    // The destination is cleared so that rules see the name being asked for and not the target of
    // the connection behind the query.
    metadata->destination = Destination();
    if (has_question) {
      const auto& first = message->questions.front();
      metadata->query_type = first.type;
      // A and AAAA fix the IP version for the rules; other types leave the field as ExtendContext
      // gave it.
      if (first.type == message::kTypeA) {
        metadata->ip_version = 4;
      } else if (first.type == message::kTypeAAAA) {
        metadata->ip_version = 6;
      }
      metadata->domain = WithoutFinalDot(first.name);
    }
    // HTTPS queries count as address queries because their records can carry address hints.
    const bool address_query = std::any_of(
        message->questions.begin(), message->questions.end(), [](const message::Question& q) {
          return q.type == message::kTypeA || q.type == message::kTypeAAAA ||
                 q.type == message::kTypeHTTPS;
        });
    int index = -1;
    Result<DNSMessagePtr> exchanged;
    // Each round tries one server. The index grows with each limited rule that rejects, and the
    // default server has no rule and so no limit, so the loop ends.
    for (;;) {
      auto matched = MatchDNS(request_ctx, /*allow_fake_ip=*/true, index, address_query);
      if (!matched.ok()) co_return matched.error();
      Match match = std::move(*matched);
      Context attempt_ctx = adapter::OverrideContext(match.ctx);
      const bool limited = match.rule && match.rule->WithAddressLimit();
      ResponseChecker checker;
      if (limited) checker = AddressLimitChecker(metadata, match.rule);
      from_fake_ip = IsFakeIP(match.transport.get());
      exchanged = co_await client_->Exchange(attempt_ctx, match.transport, message, match.strategy,
                                             std::move(checker));
      if (exchanged.ok()) break;
      const Error& err = exchanged.error();
      // The cached rejection is tested before the general one so that the log can mark it.
      if (IsRejectedCached(err)) {
        logger_->DebugContext(ctx, "response rejected for ", question, ": ", err, " (cached)");
      } else if (IsRejected(err)) {
        logger_->DebugContext(ctx, "response rejected for ", question, ": ", err);
      } else if (has_question) {
        logger_->ErrorContext(ctx, "exchange failed for ", question, ": ", err);
      } else {
        logger_->ErrorContext(ctx, "exchange failed for <empty query>", ": ", err);
      }
      // Only a rejection by an address-limited rule leads to another server. A network failure, or
      // any error under a rule without a limit, goes back to the caller.
      if (!limited || !IsRejected(err)) break;
      index = match.index;
    }
    if (!exchanged.ok()) co_return exchanged.error();
    response = std::move(*exchanged);
  }
  // Fake-IP answers are left out: the mapping is meant for addresses that the servers really gave.
  if (reverse_mapping_ && has_question && response && !response->answers.empty() && !from_fake_ip) {
    for (const auto& record : response->answers) {
      if (const auto* a = std::get_if<message::A>(&record.data)) {
        reverse_mapping_->Save(a->addr, WithoutFinalDot(record.name), record.ttl);
      } else if (const auto* aaaa = std::get_if<message::AAAA>(&record.data)) {
        reverse_mapping_->Save(aaaa->addr, WithoutFinalDot(record.name), record.ttl);
      }
    }
  }
  co_return response;
}

asio::awaitable<Result<std::vector<IPAddr>>> DNSRouter::Lookup(Context ctx, std::string domain,
                                                               uint8_t strategy_code) {
  Strategy strategy = static_cast<Strategy>(strategy_code);
  // An empty cached list means that the name is known to have no addresses, and is reported as a
  // name error without asking a server.
  if (auto cached = client_->LookupCache(ctx, domain, strategy)) {
    if (cached->empty()) co_return message::RcodeError(message::kRcodeNameError);
    co_return std::move(*cached);
  }
  logger_->DebugContext(ctx, "lookup domain ", domain);
  auto [request_ctx, metadata] = adapter::ExtendContext(ctx);
  metadata->destination = Destination();
  metadata->domain = domain;

  StaticTable* table = table_;
  std::vector<IPAddr> addresses;
  Error err;
  // The text stays "<nil>" for an answer from the static table, since no rule took part.
  std::string rule_text(kNoRule);
  if (table != nullptr) {
    // Internal entries are refused at this point; they are kept for the fallback at the end of
    // this method.
    auto found = table->table().LookupStaticIP(domain, strategy, /*refuse_internal=*/true);
    if (found.ok() && !found->empty()) {
      logger_->DebugContext(ctx, "Static IP responsefor ", domain, " ", found->front());
      addresses = std::move(*found);
    }
  } else if (static_dns_) {
    // A table of another kind: only its plain lookup.
    if (auto found = static_dns_->Lookup(domain); found && !found->empty()) {
      // This kind of table knows nothing of strategies, so its addresses are ordered and filtered
      // here. If the strategy leaves none, the rules are walked as if the table had no entry.
      addresses = SortAddresses(*found, strategy);
      if (!addresses.empty()) {
        logger_->DebugContext(ctx, "Static IP responsefor ", domain, " ", addresses.front());
      }
    }
  }

  if (addresses.empty()) {
    int index = -1;
    for (;;) {
      // A lookup must give real addresses, so rules that lead to a fake-IP server are skipped. It
      // always counts as an address query, which keeps address-limited rules in play.
      auto matched = MatchDNS(request_ctx, /*allow_fake_ip=*/false, index, true);
      if (!matched.ok()) co_return matched.error();
      Match match = std::move(*matched);
      Context attempt_ctx = adapter::OverrideContext(match.ctx);
      // A strategy given by the caller wins. As-is takes the strategy of the matched server, and
      // once it has become something else it stays for the later attempts of this lookup.
      if (strategy == Strategy::kAsIs) strategy = match.strategy;
      const bool limited = match.rule && match.rule->WithAddressLimit();
      ResponseChecker checker;
      if (limited) checker = AddressLimitChecker(metadata, match.rule);
      rule_text = RuleText(match.rule);
      auto result = co_await client_->Lookup(attempt_ctx, match.transport, domain, strategy,
                                             std::move(checker));
      // Clears the error of the previous attempt, so that a success after a rejection is not
      // reported as a failure.
      err = Error();
      if (!result.ok()) {
        err = result.error();
        if (IsRejectedCached(err)) {
          logger_->DebugContext(ctx, "response rule=", rule_text, " rejected for ", domain,
                                " (cached)");
        } else if (IsRejected(err)) {
          logger_->DebugContext(ctx, "response rule=", rule_text, " rejected for ", domain);
        } else {
          logger_->ErrorContext(ctx, "lookup rule=", rule_text, " failed for ", domain, ": ", err);
        }
      } else if (result->empty()) {
        logger_->ErrorContext(ctx, "lookup rule=", rule_text, " failed for ", domain,
                              ": empty result");
        // An empty result becomes an error here, so that an address-limited rule passes on to the
        // next one for it as well.
        err = message::RcodeError(message::kRcodeNameError);
      } else {
        addresses = std::move(*result);
      }
      // Broader than in Exchange: under an address-limited rule any error moves on to the next
      // rule, not just a rejection.
      if (!limited || !err) break;
      index = match.index;
    }
  }

  std::erase_if(addresses, [](const IPAddr& address) { return IsBlocked(address); });
  if (!addresses.empty()) {
    logger_->InfoContext(ctx, "lookup succeed for ", domain, ": ", JoinAddresses(addresses),
                         " rule=", rule_text);
    // A successful answer is offered to the table, which takes it for internal names; that is what
    // the fallback below can return when the servers fail later.
    if (table != nullptr) {
      table->table().Add2staticDnsIfInternal(domain, addresses);
    } else if (static_dns_) {
      static_dns_->AddIfInternal(domain, addresses);
    }
    co_return addresses;
  }
  if (err) {
    logger_->ErrorContext(ctx, "lookup failed for ", domain, ": ", err);
  } else {
    logger_->ErrorContext(ctx, "lookup failed for ", domain, ": empty result");
    // Sets an error for the empty case, because the last line returns err and must not return a
    // success without addresses.
    err = message::RcodeError(message::kRcodeNameError);
  }
  // The last resort for internal names: once all else has failed, the entries refused earlier are
  // accepted. The failure has been logged by then, so the log shows both the error and the static
  // answer.
  if (table != nullptr && table->table().IsInternal(domain)) {
    auto internal = table->table().LookupStaticIP(domain, strategy, /*refuse_internal=*/false);
    if (internal.ok() && !internal->empty()) {
      logger_->InfoContext(ctx, "Static IP Internal response for ", domain, " ", internal->front());
      co_return std::move(*internal);
    }
  }
  co_return err;
}

asio::awaitable<Result<std::vector<IPAddr>>> DNSRouter::LookupDefault(Context ctx,
                                                                      std::string domain) {
  // As-is leaves the choice of strategy to the matched server or the router's default.
  co_return co_await Lookup(std::move(ctx), std::move(domain),
                            static_cast<uint8_t>(Strategy::kAsIs));
}

std::optional<std::string> DNSRouter::ReverseLookup(const IPAddr& address) {
  // Without the reverse_mapping option no table exists, and each address is simply unknown.
  if (!reverse_mapping_) return std::nullopt;
  return reverse_mapping_->Query(address);
}

// ---------------------------------------------------------------------------------------------
// Lifecycle.

Status DNSRouter::Start(common::taskmonitor::Monitor& monitor) {
  // The client is started first, then the rules, then the transports in the order of the
  // configuration. The first failure ends the start, and its error carries the name of the step.
  monitor.Start("initialize DNS client");
  client_->Start();
  monitor.Finish();
  for (size_t i = 0; i < rules_.size(); ++i) {
    std::string text = "initialize DNS rule[" + std::to_string(i) + "]";
    monitor.Start(text);
    Status started = rules_[i]->Start();
    monitor.Finish();
    if (!started.ok()) return Error::Wrap(text, started.error());
  }
  for (size_t i = 0; i < transports_.size(); ++i) {
    std::string index = std::to_string(i);
    monitor.Start("initialize DNS transport[", index, "]");
    Status started = transports_[i]->Start();
    monitor.Finish();
    if (!started.ok()) return Error::Wrap("initialize DNS server[" + index + "]", started.error());
  }
  return Ok();
}

// Unlike Start, this goes on after a failure, so one rule or transport that can't be closed does
// not keep the others open. The errors are joined at the end.
Status DNSRouter::Close(common::taskmonitor::Monitor& monitor) {
  std::vector<Error> errors;
  // Rules and transports are both closed through adapter::Service, which lets one helper serve the
  // two loops. monitor.Finish comes before the result is examined, so a failed step is finished
  // too.
  auto step = [&](const std::string& text, adapter::Service& service) {
    monitor.Start(text);
    Status closed = service.Close();
    monitor.Finish();
    if (!closed.ok()) errors.push_back(Error::Wrap(text, closed.error()));
  };
  for (size_t i = 0; i < rules_.size(); ++i) {
    step("close dns rule[" + std::to_string(i) + "]", *rules_[i]);
  }
  for (size_t i = 0; i < transports_.size(); ++i) {
    step("close dns transport[" + std::to_string(i) + "]", *transports_[i]);
  }
  if (errors.empty()) return Ok();
  return Error::Join(errors);
}

// Has each transport drop what it holds open; the QUIC one, for example, closes its kept
// connection and dials again for the next query.
void DNSRouter::ResetNetwork() {
  for (const auto& transport : transports_) transport->Reset();
}

// The second step of construction, for the table that NewDNSRouter does not receive. table_ is a
// plain pointer into the object that static_dns_ owns, null for a table of another kind, so the
// two must be set together and before CheckLoop reads them.
Status DNSRouter::CompleteConstruction(std::shared_ptr<adapter::StaticDNSTable> static_dns) {
  static_dns_ = std::move(static_dns);
  table_ = dynamic_cast<StaticTable*>(static_dns_.get());
  return CheckLoop();
}

Status DNSRouter::CheckLoop() {
  for (const auto& [host, name] : loop_notes_) {
    if (table_ != nullptr) {
      auto found = table_->table().LookupStaticIP(host, Strategy::kAsIs, /*refuse_internal=*/true);
      // A static address settles the host without any server, so no loop can arise.
      if (found.ok() && !found->empty()) continue;
    } else if (static_dns_ && static_dns_->Lookup(host)) {
      continue;
    }
    // The record holds the domain and nothing else, so a rule that depends on other properties of
    // a request is matched without them.
    auto metadata = std::make_shared<adapter::InboundContext>();
    metadata->domain = host;
    Context ctx = adapter::WithContext(Context::Background(), metadata);
    // The walk starts at the first rule with the flags that Lookup uses. It looks at the first
    // match alone and does not follow the rules that might be tried after a rejection.
    TVX_ASSIGN_OR_RETURN(Match match, MatchDNS(ctx, /*allow_fake_ip=*/false, -1, true));
    // The name given to a transport at construction is its tag, which is also what the note holds.
    if (match.transport && match.transport->Name() == name) {
      return Error::New("Dns Loop Detected[" + name + "]");
    }
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Construction.

namespace {

TVX_START_UP void RegisterOptionalTransports() {
  // The flag is shared by the whole process, so building several routers registers the schemes
  // once.
  static std::once_flag once;
  std::call_once(once, [] {
    transport::fakeip::RegisterTransport();
    tls::RegisterTransport();
    https::RegisterTransport();
    quic::RegisterTransport();
    h3::RegisterTransport();
  });
}

// What the loop check and the logger name take from an address text.
struct AddressParts {
  // Used in the logger's name: "quic" with the tag "main" gives "dns/quic[main]".
  std::string protocol;
  // The bare host name to check for loops, or empty when the server is not checked.
  std::string loop_host;
};

AddressParts ParseParts(const std::string& address) {
  if (address == "local") return {"local", ""};
  auto parsed = ParseServerAddress(address);
  if (!parsed.ok()) return {"transport", ""};
  AddressParts parts;
  parts.protocol = parsed->scheme.empty() ? "udp" : parsed->scheme;
  // Only URL forms have a host of their own; a bare "host[:port]" is not checked. The check
  // takes the host without its port, because that is the name the server's dialer looks up:
  // with "host:853" a rule or static entry that sends the host elsewhere would not count (and
  // the configuration would be refused), while a rule that sends it back to this server would
  // go unseen.
  if (!parsed->scheme.empty() && !parsed->host.empty() && !ParseAddr(parsed->host).ok() &&
      address.find('.') != std::string::npos) {
    parts.loop_host = parsed->host;
  }
  return parts;
}

}  // namespace

Result<std::unique_ptr<adapter::DNSRouter>> NewDNSRouter(const adapter::DNSRouterArgs& args) {
  // Must come before the servers are created, since CreateTransport finds the optional schemes
  // through their registration.
  RegisterOptionalTransports();
  // Static, because `options` is a reference and needs an object to refer to when the caller
  // passes no options.
  static const option::DNSOptions kNoDNS;
  const option::DNSOptions& options = args.options != nullptr ? *args.options : kNoDNS;
  auto log_factory = args.log_factory ? args.log_factory : log::NewNOPFactory();

  std::unique_ptr<DNSRouter> r(new DNSRouter());
  r->logger_ = args.logger ? args.logger : log_factory->NewLogger("dns");
  r->default_strategy_ = static_cast<Strategy>(options.client.strategy.code());

  ClientOptions client_options;
  client_options.disable_cache = options.client.disable_cache;
  client_options.disable_expire = options.client.disable_expire;
  client_options.independent_cache = options.client.independent_cache;
  client_options.logger = r->logger_;
  // The cache file is looked up when the provider is called, not while the router is built. The
  // context is captured by value for that later call.
  client_options.rdrc_store_provider = [ctx = args.ctx] {
    return RDRCStoreFromCacheFile(ServiceFromContext<adapter::CacheFile>(ctx));
  };
  // The client is shared, because the resolving dialers created below keep a reference to it as
  // well.
  r->client_ = std::make_shared<Client>(std::move(client_options));

  r->rules_.reserve(options.rules.size());
  for (size_t i = 0; i < options.rules.size(); ++i) {
    auto rule = route::rule::NewDNSRule(args.ctx, args.router, r->logger_.get(),
                                        /*server_required=*/true, options.rules[i]);
    if (!rule.ok()) return Error::Wrap("parse dns rule[" + std::to_string(i) + "]", rule.error());
    r->rules_.push_back(std::move(*rule));
  }

  const auto& servers = options.servers;
  std::vector<std::string> tags;
  std::set<std::string, std::less<>> tag_set;
  for (size_t i = 0; i < servers.size(); ++i) {
    // A server without a tag is known by its position, so the third one is "2". An explicit tag
    // "2" on another server then counts as a duplicate.
    std::string tag = servers[i].tag.empty() ? std::to_string(i) : servers[i].tag;
    if (!tag_set.insert(tag).second) return Error::New("duplicate dns server tag: " + tag);
    tags.push_back(std::move(tag));
  }

  std::vector<std::shared_ptr<Transport>> built(servers.size());
  std::map<std::string, std::shared_ptr<Transport>, std::less<>> by_tag;
  size_t remaining = servers.size();
  // A server can be built only after the one that resolves its address, so the list is passed over
  // until nothing remains. If a is resolved by b and stands before it, the first pass skips a and
  // builds b, and the second builds a.
  while (remaining > 0) {
    size_t before = remaining;
    for (size_t i = 0; i < servers.size(); ++i) {
      if (built[i]) continue;
      const auto& server = servers[i];
      const std::string& tag = tags[i];
      std::shared_ptr<adapter::Dialer> dialer;
      if (server.detour.empty()) {
        dialer = std::make_shared<common::dialer::RouterDialer>(args.router);
      } else {
        dialer = std::make_shared<common::dialer::DetourDialer>(args.router, server.detour);
      }
      AddressParts parts = ParseParts(server.address);
      if (!server.address_resolver.empty()) {
        // Checked against all tags, built or not, so that a misspelt resolver is reported by name
        // and not as a circular reference.
        if (tag_set.count(server.address_resolver) == 0) {
          return Error::New("parse dns server[" + tag +
                            "]: address resolver not found: " + server.address_resolver);
        }
        auto resolver = by_tag.find(server.address_resolver);
        if (resolver == by_tag.end()) continue;  // built in a later pass
        // The wrapped dialer still makes the connection, so a detour applies to servers with a
        // resolver too.
        dialer = NewResolveDialer(std::move(dialer), r->client_, resolver->second,
                                  static_cast<Strategy>(server.address_strategy.code()),
                                  server.address_fallback_delay.chrono());
        // The host is looked up by the named resolver and not through the rules, so the loop check
        // does not apply to it.
        parts.loop_host.clear();
      }
      TransportOptions transport_options;
      transport_options.context = args.ctx;
      transport_options.logger = log_factory->NewLogger("dns/" + parts.protocol + "[" + tag + "]");
      transport_options.name = tag;
      transport_options.dialer = std::move(dialer);
      transport_options.address = server.address;
      // A server's own subnet takes precedence over the one set for the client.
      if (server.client_subnet) {
        transport_options.client_subnet = server.client_subnet->Build();
      } else if (options.client.client_subnet) {
        transport_options.client_subnet = options.client.client_subnet->Build();
      }
      auto transport = CreateTransport(transport_options);
      if (!transport.ok()) return Error::Wrap("parse dns server[" + tag + "]", transport.error());
      built[i] = *transport;
      // This map also holds servers known by position, so `final` and address_resolver may name an
      // untagged server as "0", while rules see transport_map_, which has configured tags only.
      by_tag[tag] = *transport;
      if (!server.tag.empty()) r->transport_map_[tag] = *transport;
      // Code 0 means that nothing was set; without an entry, StrategyOf returns the default.
      if (server.strategy.code() != 0) {
        r->transport_strategy_[transport->get()] = static_cast<Strategy>(server.strategy.code());
      }
      if (!parts.loop_host.empty()) r->loop_notes_.emplace_back(parts.loop_host, tag);
      --remaining;
    }
    // A full pass that built nothing can't do better next time, because the remaining servers wait
    // for each other. The list in the error also names servers that merely depend on the circle.
    if (remaining == before) {
      std::string unbuilt;
      for (size_t i = 0; i < servers.size(); ++i) {
        if (built[i]) continue;
        if (!unbuilt.empty()) unbuilt.push_back(' ');
        unbuilt += tags[i];
      }
      return Error::New("found circular reference in dns servers: " + unbuilt);
    }
  }
  // The order is that of the configuration, not the order of building, so front() below is the
  // first server listed.
  r->transports_ = std::move(built);

  if (!options.final.empty()) {
    auto it = by_tag.find(options.final);
    if (it == by_tag.end()) return Error::New("default dns server not found: " + options.final);
    r->default_transport_ = it->second;
  } else if (!r->transports_.empty()) {
    r->default_transport_ = r->transports_.front();
  } else {
    // With no servers configured, the router makes a local one with a default dialer, so that
    // there is a server to fall back on.
    TVX_ASSIGN_OR_RETURN(auto direct,
                         common::dialer::NewDefault(args.router, option::DialerOptions{}));
    TransportOptions local;
    local.context = args.ctx;
    local.logger = log_factory->NewLogger("dns/local[local]");
    local.name = "local";
    local.dialer = std::move(direct);
    local.address = "local";
    TVX_ASSIGN_OR_RETURN(r->default_transport_, CreateTransport(local));
    // The local server joins the list so that Start, Close and ResetNetwork reach it like the
    // others.
    r->transports_.push_back(r->default_transport_);
  }
  // MatchDNS returns the default without regard to allow_fake_ip, so a fake-IP default would give
  // made-up addresses to Lookup.
  if (IsFakeIP(r->default_transport_.get())) {
    return Error::New("default DNS server cannot be fakeip");
  }
  if (options.reverse_mapping) r->reverse_mapping_ = std::make_unique<ReverseMapping>();
  return std::unique_ptr<adapter::DNSRouter>(std::move(r));
}

// Builds the table that CompleteConstruction recognises as a StaticTable, which gives Lookup the
// strategy-aware search and the internal fallback.
Result<std::shared_ptr<adapter::StaticDNSTable>> NewStaticTable(
    std::shared_ptr<log::ContextLogger> logger,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& static_ips) {
  staticdns::StaticDNSOptions options;
  options.static_ips = static_ips;
  options.logger = std::move(logger);
  return std::shared_ptr<adapter::StaticDNSTable>(
      std::make_shared<StaticTable>(staticdns::NewStaticDNS(std::move(options))));
}

}  // namespace tarvex::dns::router
