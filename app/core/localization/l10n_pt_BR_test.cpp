// The Brazilian Portuguese tree: its quoted texts, its shape against English, its plural forms
// through the fallback rule of "pt", and its rich and composed texts.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/localization/locale_tree_test_support.h"
#include "app/core/localization/translations.h"

namespace app::core::localization {
namespace {

using testing::ExpectedHint;
using testing::ExpectedSpan;
using testing::ExpectedText;
using testing::LocaleTreeTest;

// Every fixed text quoted for this locale.
const ExpectedText kTexts[] = {
    {"common.appTitle", "QuarnVPN"},
    {"common.ok", "OK"},
    {"common.warp", "WARP"},
    {"common.ignore", "Ignorar"},
    {"common.quit", "Sair"},
    {"common.exit", "Sair"},
    {"intro.banner", "Tudo o que você precisa para uma internet sem restrições"},
    {"pages.about.telegramChannel", "Canal do Telegram"},
    {"pages.about.termsAndConditions", "Termos e Condições"},
    {"pages.settings.general.clashApiPort", "Porta da API do Clash"},
    {"pages.settings.general.useXrayCoreWhenPossible", "Usar xray-core quando possível"},
    {"pages.settings.general.useXrayCoreWhenPossibleMsg",
     "Use o xray-core ao analisar links de assinatura. Você precisa reimportar o link para ativar "
     "esta opção"},
    {"pages.settings.routing.bypassLan", "Ignorar LAN"},
    {"pages.settings.routing.perAppProxy.modes.bypass", "Ignorar"},
    {"pages.settings.routing.routeRule.rule.validProcessNameEx",
     "Chrome.exe ou google chrome ou chrome"},
    {"pages.settings.routing.routeRule.rule.validProcessPathEx",
     "C:Pro...chrome.exe\n/App.../Google Chrome\n/usr/lib.../chrome"},
    {"pages.settings.routing.routeRule.rule.validPortRangeEx", "80 ou 1-65000"},
    {"pages.settings.routing.routeRule.rule.validIpCidrEx", "8.8.8.8 ou 10.0.0.0/24"},
    {"pages.settings.routing.routeRule.androidApps.pageTitle", "Aplicativos Android"},
    {"pages.settings.inbound.directPort", "Porta de directo"},
    {"pages.settings.inbound.tunImplementations.gvisor", "gVisor"},
    {"pages.settings.warp.title", "WARP"},
    {"pages.settings.warp.enable", "Ativar WARP"},
    {"pages.settings.warp.generateConfig", "Gerar configuração WARP"},
    {"pages.settings.warp.configGenerated", "Configuração WARP gerada"},
    {"pages.settings.warp.missingConfig", "Configuração WARP ausente"},
    {"pages.settings.warp.detourMode", "Modo de Roteamento WARP"},
    {"pages.settings.warp.detourModes.proxyOverWarp", "Desviar proxies através do WARP"},
    {"pages.settings.warp.detourModes.warpOverProxy", "Desviar WARP através de proxies"},
    {"pages.settings.warp.detourModes.proxyOverWarpExplain", "Desbloquear proxies com WARP"},
    {"pages.settings.warp.detourModes.warpOverProxyExplain", "Segurança extra com WARP"},
    {"components.stats.uplink", "Envio"},
    {"components.stats.downlink", "Recebimento"},
    {"dialogs.sortProfiles.sort.lastUpdate", "Última atualização"},
    {"dialogs.warpLicense.title", "Consentimento do Cloudflare WARP"},
    {"connection.tapToConnect", "Toque para conectar"},
    {"connection.connect", "Conectar"},
    {"connection.connecting", "Conectando..."},
    {"connection.connected", "Conectado"},
    {"connection.disconnect", "Desconectar"},
    {"connection.disconnecting", "Desconectando..."},
    {"connection.reconnect", "Reconectar"},
    {"connection.reconnectMsg", "Reconectando para aplicar as alterações..."},
    {"connection.secure", "Protegido por WARP"},
    {"errors.unexpected", "Erro inesperado"},
    {"errors.connection.unexpected", "Erro de conexão inesperado"},
    {"errors.connection.timeout", "Tempo limite de conexão esgotado"},
    {"errors.connection.badResponse", "Resposta inválida"},
    {"errors.connection.connectionError", "Erro de conexão"},
    {"errors.connection.badCertificate", "Certificado inválido"},
    {"errors.profiles.unexpected", "Erro inesperado"},
    {"errors.profiles.notFound", "Perfil não encontrado"},
    {"errors.profiles.invalidConfig", "Configurações inválidas"},
    {"errors.profiles.invalidUrl", "URL inválida"},
    {"errors.profiles.canceledByUser", "Cancelado pelo usuário"},
    {"errors.connectivity.unexpected", "Falha inesperada"},
    {"errors.connectivity.missingVpnPermission", "Permissão de VPN ausente"},
    {"errors.connectivity.missingNotificationPermission", "Permissão de notificação ausente"},
    {"errors.connectivity.core", "Erro no núcleo"},
    {"errors.tarvex.serviceNotRunning", "O serviço não está em execução"},
    {"errors.tarvex.missingPrivilege", "Permissão ausente"},
    {"errors.tarvex.missingPrivilegeMsg",
     "O modo VPN requer privilégios de administrador. Reinicie o aplicativo como administrador ou "
     "altere o modo de serviço."},
    {"errors.tarvex.invalidConfigOptions", "Opções de configuração inválidas"},
    {"errors.tarvex.invalidConfig", "Configuração inválida"},
    {"errors.warp.missingLicense", "Licença do WARP ausente"},
    {"errors.warp.missingLicenseMsg",
     "O perfil selecionado usa o recurso WARP. Para usar este recurso, você deve concordar com a "
     "licença do WARP."},
    {"dialogs.newVersion.msg",
     "Uma nova versão do QuarnVPN está disponível. Deseja atualizar agora?"},
};

// The texts with arguments, each argument's name in braces where it is put.
const ExpectedText kTemplates[] = {
    {"pages.proxies.delay.result", "Latência: {delay}ms"},
    {"pages.profiles.activeProfileName", "Nome do perfil ativo: \"{name}\"."},
    {"pages.profiles.nonActiveProfileName", "Selecionar \"{name}\" como perfil ativo"},
    {"pages.profiles.freeSubNotFoundForRegion",
     "Nenhuma assinatura gratuita encontrada para a região \"{region}\""},
    {"pages.profiles.msg.update.successNamed", "\"{name}\" atualizado com sucesso"},
    {"pages.profiles.msg.update.failureNamed", "Falha ao atualizar \"{name}\""},
    {"pages.settings.routing.perAppProxy.autoSelection.toast.regionNotFound",
     "Seleção automática não encontrada para a região \"{region}\""},
    {"pages.settings.routing.perAppProxy.autoSelection.dialog.msg",
     "A função de seleção automática para o proxy por aplicativo foi desativada devido à mudança "
     "de região para \"{region}\""},
    {"components.subscriptionInfo.remainingDuration", "{duration} dias restantes"},
    {"components.subscriptionInfo.remainingDurationNew", "{duration} dias"},
    {"components.subscriptionInfo.remainingTrafficSemanticLabel",
     "{consumed} de {total} de tráfego consumido"},
    {"dialogs.confirmation.routeRule.delete.msg",
     "Tem certeza de que deseja excluir a regra \"{rulename}\"?"},
};

// The routing hints: a prefix, then the example text of the same tree.
const ExpectedHint kHints[] = {
    {"pages.settings.routing.routeRule.rule.validUrl", "\"URL\" válido como\n",
     "pages.settings.routing.routeRule.rule.validUrlEx"},
    {"pages.settings.routing.routeRule.rule.validProcessName", "\"Nome do Processo\" válido como\n",
     "pages.settings.routing.routeRule.rule.validProcessNameEx"},
    {"pages.settings.routing.routeRule.rule.validProcessPath",
     "\"Caminho do Processo\" válido como\n",
     "pages.settings.routing.routeRule.rule.validProcessPathEx"},
    {"pages.settings.routing.routeRule.rule.validPortRange",
     "\"Porta\" ou \"Intervalo de Portas\" válido como\n",
     "pages.settings.routing.routeRule.rule.validPortRangeEx"},
    {"pages.settings.routing.routeRule.rule.validIpCidr", "IP CIDR válido como\n",
     "pages.settings.routing.routeRule.rule.validIpCidrEx"},
    {"pages.settings.routing.routeRule.rule.validDomain", "\"Domínio\" válido como\n",
     "pages.settings.routing.routeRule.rule.validDomainEx"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffix",
     "\"Sufixo de Domínio\" válido como\n",
     "pages.settings.routing.routeRule.rule.validDomainSuffixEx"},
};

// The articles sit in the plain spans and the named spans hold only the titles: "os" goes with
// "Termos de Serviço" and "a" with "Política de Privacidade". If a title is replaced by one of
// another gender or number, the plain span before it has to change too. The spaces around the
// titles also belong to the plain spans, so trimming " e a " would run the words together.
const ExpectedSpan kWarpLicense[] = {
    {"O Cloudflare WARP é um provedor de VPN WireGuard gratuito. Ao ativar esta opção, você "
     "concorda com os ",
     ""},
    {"Termos de Serviço", "tos"},
    {" e a ", ""},
    {"Política de Privacidade", "privacy"},
    {" do Cloudflare WARP.", ""},
};

const ExpectedSpan kInfo[] = {
    {"Feito com ❤\ufe0f por QuarnVPN - ", ""},
    {"Código Aberto", "tap_source"},
    {" (", ""},
    {"Licença", "tap_license"},
    {")", ""},
};

// The single named span is called `tap`, not `tos` as in the licence sentence, so a name has
// meaning only within its own text. Its wording equals that of `pages.about.termsAndConditions` in
// kTexts. The first span keeps its trailing space, without which the result would read "osTermos".
const ExpectedSpan kTermsCaution[] = {
    {"Ao continuar, você concorda com os ", ""},
    {"Termos e Condições", "tap"},
};

// The fixed texts this locale holds with the English wording, besides those all keep.
const std::vector<std::string> kOwnSameAsEnglish = {
    "common.ok",
    "pages.proxies.title",
    "pages.settings.routing.perAppProxy.modes.proxy",
    "pages.settings.routing.regions.cn",
    "pages.settings.routing.routeRule.rule.outbound.proxy",
    "pages.settings.inbound.shortServiceModes.proxy",
    "components.subscriptionInfo.upload",
    "components.subscriptionInfo.download",
    "dialogs.proxyInfo.host",
    "dialogs.proxyInfo.ip",
    "dialogs.proxyInfo.asn",
};

// Only 1 takes the singular "dia"; 2, 5 and 21 take "dias". The entry for 21 matters because a
// rule that looks at the last digit, as the Russian one does, would treat it like 1 and give "21
// dia". Zero expects an empty text, although the noun would have a plural form to use with it.
const std::pair<int, const char*> kDays[] = {
    {0, ""}, {1, "1 dia"}, {2, "2 dias"}, {5, "5 dias"}, {21, "21 dias"}};
// The same counts as in kDays, so both nouns are checked on each side of the step from 1 to 2,
// where "1 hora" becomes "2 horas". As there, the expected text includes the number, and zero
// gives nothing at all.
const std::pair<int, const char*> kHours[] = {
    {0, ""}, {1, "1 hora"}, {2, "2 horas"}, {5, "5 horas"}, {21, "21 horas"}};

// The checks every locale tree goes through; forming a plural text here writes the fallback notice
// each time.
INSTANTIATE_TEST_SUITE_P(l10n_pt_BR, LocaleTreeTest,
                         ::testing::Values(testing::LocaleExpectations{
                             &kTablePtBr, 450, testing::LackingKeys(false),
                             testing::SameAsEnglish(true, kOwnSameAsEnglish), "Todos",
                             kTexts, kTemplates, kHints, kWarpLicense, kInfo, kTermsCaution, kDays,
                             kHours, true}));

// Two of the calls put an argument into a template and the third joins a prefix with an example.
// The expected values repeat wording from kTemplates, kHints and kTexts, so a changed text has to
// be edited here as well as in its list. GoogleTest names the shared checks
// `l10n_pt_BR/LocaleTreeTest`, so the filter `l10n_pt_BR.*` runs this test alone and `l10n_pt_BR*`
// runs both.
TEST(l10n_pt_BR, NodeMethods) {
  // The tree is built anew for this test and shares no local state with the shared checks, which
  // get the same table by address through LocaleExpectations. A mismatch here can therefore be
  // looked into by running this test by itself.
  auto root = Translations::Create(kTablePtBr);
  // The "ê" lies outside ASCII and takes two bytes in UTF-8. `fromUtf8` decodes the bytes of the
  // narrow literal, so the source has to be saved and compiled as UTF-8; bytes in another encoding
  // would give different characters and fail the comparison. As in the template "Latência:
  // {delay}ms", no space stands before the unit.
  EXPECT_EQ(root->pages().proxies().delay().result(120), QString::fromUtf8("Latência: 120ms"));
  // The argument is put into "{duration} dias restantes" unchanged and the noun is part of the
  // fixed text, so 1 gives "1 dias restantes". This is a different path from the counted texts,
  // where kDays expects "1 dia" for the same number. Changing the plural rule would not alter this
  // result. The text is pure ASCII, so QStringLiteral is enough.
  EXPECT_EQ(root->components().subscriptionInfo().remainingDuration(1),
            QStringLiteral("1 dias restantes"));
  // The prefix "\"Porta\" ou \"Intervalo de Portas\" válido como" ends in a line break, and the
  // example "80 ou 1-65000" follows it directly. Both halves come from the Portuguese tree, which
  // the "ou" in the example shows: the Indonesian one has "atau" in that place. The inner quotes
  // are part of the text.
  EXPECT_EQ(root->pages().settings().routing().routeRule().rule().validPortRange(),
            QString::fromUtf8("\"Porta\" ou \"Intervalo de Portas\" válido como\n80 ou 1-65000"));
}

}  // namespace
}  // namespace app::core::localization
