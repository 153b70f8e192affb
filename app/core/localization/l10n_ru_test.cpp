// The Russian tree: its quoted texts, its shape against English, its plural forms under the
// built-in "ru" rule with its few and many forms, and its rich and composed texts.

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
    {"intro.banner", "Все, что вам нужно для интернета без ограничений"},
    {"pages.profiles.msg.invalidUrl", "Неверный URL"},
    {"pages.profileDetails.form.invalidUrl", "Неверный URL"},
    {"pages.about.telegramChannel", "Канал в Telegram"},
    {"pages.about.termsAndConditions", "Условия использования"},
    {"pages.settings.general.clashApiPort", "Порт Clash API"},
    {"pages.settings.general.useXrayCoreWhenPossible", "Использовать xray-core, если возможно"},
    {"pages.settings.general.useXrayCoreWhenPossibleMsg",
     "Использовать xray-core при обработке ссылок на подписку. Необходимо повторно импортировать "
     "ссылку, чтобы включить эту опцию."},
    {"pages.settings.routing.regions.ru", "Россия (ru)"},
    {"pages.settings.routing.regions.other", "Другой"},
    {"pages.settings.routing.balancerStrategy.title", "Стратегия Balancer"},
    {"pages.settings.routing.ipv6Modes.disable", "Отключить"},
    {"pages.settings.routing.routeRule.rule.validProcessNameEx",
     "Chrome.exe или google chrome или chrome"},
    {"pages.settings.routing.routeRule.rule.validProcessPathEx",
     "C:Pro...chrome.exe\n/App.../Google Chrome\n/usr/lib.../chrome"},
    {"pages.settings.routing.routeRule.rule.validPortRangeEx", "80 или 1-65000"},
    {"pages.settings.routing.routeRule.rule.validIpCidrEx", "8.8.8.8 или 10.0.0.0/24"},
    {"pages.settings.routing.routeRule.androidApps.pageTitle", "Приложения Android"},
    {"pages.settings.inbound.directPort", "Локальный порт direct"},
    {"pages.settings.warp.detourMode", "Режим маршрутизации WARP"},
    {"dialogs.warpLicense.title", "Соглашение о WARP от Cloudflare"},
    {"dialogs.newVersion.title", "Доступно обновление"},
    {"dialogs.newVersion.currentVersion", "Текущая версия: "},
    {"dialogs.newVersion.newVersion", "Новая версия: "},
    {"dialogs.newVersion.updateNow", "Обновить сейчас"},
    {"dialogs.noActiveProfile.msg",
     "Давайте начнем с добавления профиля подключения, который содержит данные вашего "
     "VPN-соединения.\n\nЕще нет VPN-сервера? Не беспокойтесь — просто следуйте руководству ниже, "
     "чтобы быстро и бесплатно настроить его."},
    {"dialogs.unknownDomainsWarning.youAreAboutToVisit", "Вы собираетесь перейти на сайт:"},
    {"connection.tapToConnect", "Нажмите для подключения"},
    {"connection.connect", "Подключить"},
    {"connection.connecting", "Подключение..."},
    {"connection.proxyReady", "Прокси готов · соединение не проверено"},
    {"connection.outboundUnavailable", "Прокси готов · проверка соединения не прошла"},
    {"connection.connected", "Подключено"},
    {"connection.disconnect", "Отключить"},
    {"connection.disconnecting", "Отключение..."},
    {"connection.reconnect", "Переподключить"},
    {"connection.reconnectMsg", "Переподключение для учета изменений..."},
    {"connection.secure", "Защищено с помощью WARP"},
    {"errors.unexpected", "Непредвиденная ошибка"},
    {"errors.connection.unexpected", "Непредвиденная ошибка подключения"},
    {"errors.connection.timeout", "Тайм-аут подключения"},
    {"errors.connection.badResponse", "Неверный ответ"},
    {"errors.connection.connectionError", "Ошибка подключения"},
    {"errors.connection.badCertificate", "Недействительный сертификат"},
    {"errors.profiles.unexpected", "Непредвиденная ошибка"},
    {"errors.profiles.notFound", "Профиль не найден"},
    {"errors.profiles.invalidConfig", "Неверная конфигурация"},
    {"errors.profiles.invalidUrl", "Неверный URL"},
    {"errors.profiles.canceledByUser", "Отменено пользователем"},
    {"errors.connectivity.unexpected", "Непредвиденный сбой"},
    {"errors.connectivity.missingVpnPermission", "Отсутствует разрешение на VPN"},
    {"errors.connectivity.missingNotificationPermission", "Отсутствует разрешение на уведомления"},
    {"errors.connectivity.core", "Ошибка ядра"},
    {"errors.tarvex.serviceNotRunning", "Служба не запущена"},
    {"errors.tarvex.missingPrivilege", "Отсутствуют права"},
    {"errors.tarvex.missingPrivilegeMsg",
     "Режим VPN требует прав администратора. Либо перезапустите приложение от имени "
     "администратора, либо измените режим службы."},
    {"errors.tarvex.invalidConfigOptions", "Неверные параметры конфигурации"},
    {"errors.tarvex.invalidConfig", "Неверная конфигурация"},
    {"errors.warp.missingLicense", "Отсутствует лицензия Warp"},
    {"errors.warp.missingLicenseMsg",
     "Выбранный профиль использует функцию WARP; для использования этой функции необходимо принять "
     "лицензию WARP."},
    {"connectionReview.checking", "Проверка через прокси…"},
    {"connectionReview.verified", "Контрольный адрес доступен"},
    {"connectionReview.unavailable", "Проверка не прошла; прокси работает"},
    {"connectionReview.unknown", "Доступ в интернет не подтверждён"},
    {"connectionReview.scope",
     "Проверяется один адрес и выбранный outbound, а не все приложения и сайты. Можно "
     "отключиться."},
    {"connectionReview.timeout", "Тайм-аут проверки"},
    {"connectionReview.dns", "Ошибка DNS"},
    {"connectionReview.tlsTrust", "Сертификат не прошёл проверку"},
    {"connectionReview.authentication", "Аутентификация отклонена"},
    {"connectionReview.proxyStartup", "Локальный прокси не запустился"},
    {"connectionReview.disconnect", "Отключить"},
    {"connectionReview.licenses", "Лицензии компонентов"},
    {"connectionReview.importHint",
     "Импортируйте подписку от администратора вашего сервера. Регистрация аккаунта и покупка "
     "сервера в этой beta недоступны."},
    {"dialogs.newVersion.msg", "Доступна новая версия QuarnVPN. Хотите обновить сейчас?"},
};

// The texts with arguments, each argument's name in braces where it is put.
const ExpectedText kTemplates[] = {
    {"pages.proxies.delay.result", "Задержка: {delay} мс"},
    {"pages.profiles.activeProfileName", "Имя активного профиля: \"{name}\"."},
    {"pages.profiles.nonActiveProfileName", "Выбрать \"{name}\" как активный профиль"},
    {"pages.profiles.freeSubNotFoundForRegion",
     "Бесплатная подписка для региона \"{region}\" не найдена"},
    {"pages.profiles.msg.update.successNamed", "\"{name}\" успешно обновлен"},
    {"pages.profiles.msg.update.failureNamed", "Не удалось обновить \"{name}\""},
    {"pages.settings.routing.perAppProxy.autoSelection.toast.regionNotFound",
     "Автовыбор для региона \"{region}\" не найден"},
    {"pages.settings.routing.perAppProxy.autoSelection.dialog.msg",
     "Функция автовыбора для прокси приложений была отключена из-за смены региона на \"{region}\""},
    {"components.subscriptionInfo.remainingDuration", "осталось {duration} дней"},
    {"components.subscriptionInfo.remainingDurationNew", "{duration} дней"},
    {"components.subscriptionInfo.remainingTrafficSemanticLabel",
     "израсходовано {consumed} из {total} трафика"},
    {"dialogs.confirmation.routeRule.delete.msg",
     "Вы уверены, что хотите удалить правило \"{rulename}\"?"},
};

// The routing hints: a prefix, then the example text of the same tree.
const ExpectedHint kHints[] = {
    {"pages.settings.routing.routeRule.rule.validUrl", "Валидный \"URL\", например\n",
     "pages.settings.routing.routeRule.rule.validUrlEx"},
    {"pages.settings.routing.routeRule.rule.validProcessName",
     "Валидное \"Имя процесса\", например\n",
     "pages.settings.routing.routeRule.rule.validProcessNameEx"},
    {"pages.settings.routing.routeRule.rule.validProcessPath",
     "Валидный \"Путь к процессу\", например\n",
     "pages.settings.routing.routeRule.rule.validProcessPathEx"},
    {"pages.settings.routing.routeRule.rule.validPortRange",
     "Валидный \"Порт\" или \"Диапазон портов\", например\n",
     "pages.settings.routing.routeRule.rule.validPortRangeEx"},
    {"pages.settings.routing.routeRule.rule.validIpCidr", "Валидный IP CIDR, например\n",
     "pages.settings.routing.routeRule.rule.validIpCidrEx"},
    {"pages.settings.routing.routeRule.rule.validDomain", "Валидный \"Домен\", например\n",
     "pages.settings.routing.routeRule.rule.validDomainEx"},
    {"pages.settings.routing.routeRule.rule.validDomainSuffix",
     "Валидный \"Суффикс домена\", например\n",
     "pages.settings.routing.routeRule.rule.validDomainSuffixEx"},
};

// The titles are in the instrumental case, "Условиями" and "Политикой", because they follow
// "соглашаетесь с". They cannot be swapped for the dictionary form of the same titles without
// breaking the sentence. The preposition and its trailing space close the first span, whose two
// literals the compiler joins into one text.
const ExpectedSpan kWarpLicense[] = {
    {"Cloudflare WARP - это бесплатный провайдер WireGuard VPN. Включая эту опцию, вы соглашаетесь "
     "с ",
     ""},
    {"Условиями обслуживания", "tos"},
    {" и ", ""},
    {"Политикой конфиденциальности", "privacy"},
    {" Cloudflare WARP.", ""},
};

// The names match those of the other languages while the text around them differs: here no
// preposition stands between the heart and the product name. The invisible U+FE0F after the heart
// is again written as an escape, and the brackets stay outside the span named `tap_license`.
const ExpectedSpan kInfo[] = {
    {"Сделано с ❤\ufe0f QuarnVPN - ", ""},
    {"Открытый исходный код", "tap_source"},
    {" (", ""},
    {"Лицензия", "tap_license"},
    {")", ""},
};

// Two spans, the second named `tap`, with nothing after it. The named text is letter for letter
// the one kTexts expects for `pages.about.termsAndConditions`.
const ExpectedSpan kTermsCaution[] = {
    {"Продолжая, вы соглашаетесь с ", ""},
    {"Условия использования", "tap"},
};

// The fixed texts this locale holds with the English wording, besides those all keep.
const std::vector<std::string> kOwnSameAsEnglish = {
    "common.ok",
    "dialogs.proxyInfo.ip",
    "dialogs.proxyInfo.asn",
};

// These counts reach all three noun forms: "день" for 1, 21 and 31, "дня" for 2 and 3, "дней" for
// 5 and 14. The last digit decides, except that 11 to 14 take the many form: 14 ends in 4 but
// gives "14 дней", whereas 3 gives "3 дня". Zero expects an empty text, so it does not follow the
// many form.
const std::pair<int, const char*> kDays[] = {{0, ""},         {1, "1 день"},  {2, "2 дня"},
                                             {3, "3 дня"},    {5, "5 дней"},  {14, "14 дней"},
                                             {21, "21 день"}, {31, "31 день"}};
// The counts above 100 show that the last two digits matter too. 101 ends in 01 and gives "101
// час", and 104 ends in 04 and gives "104 часа". 111 and 112 end in 11 and 12, so they take
// "часов" despite their last digits 1 and 2. 22 and 25 test the few and many forms past twenty. A
// rule that compared only the whole number with 11 to 14 would fail at 111 and 112.
const std::pair<int, const char*> kHours[] = {
    {0, ""},          {1, "1 час"},      {2, "2 часа"},      {5, "5 часов"},
    {11, "11 часов"}, {21, "21 час"},    {22, "22 часа"},    {25, "25 часов"},
    {101, "101 час"}, {104, "104 часа"}, {111, "111 часов"}, {112, "112 часов"}};

// The checks every locale tree goes through; forming a plural text here writes no notice.
INSTANTIATE_TEST_SUITE_P(l10n_ru, LocaleTreeTest,
                         ::testing::Values(testing::LocaleExpectations{
                             &kTableRu, 452, testing::LackingKeys(true),
                             testing::SameAsEnglish(false, kOwnSameAsEnglish), "Все",
                             kTexts, kTemplates, kHints, kWarpLicense, kInfo, kTermsCaution, kDays,
                             kHours, false}));

// Besides the number arguments, this test passes text arguments, one holding a symbol and one
// holding quotes. It also reads two plain texts through their methods, from `connection` and
// `connectionReview`.
TEST(l10n_ru, NodeMethods) {
  // Builds the tree from the Russian table, the same one the shared checks use. The local keeps it
  // for the whole test, including the node bound to `info` below.
  auto root = Translations::Create(kTableRu);
  // The Russian template has a space between `{delay}` and "мс", unlike the Indonesian and
  // Portuguese ones. The spacing and the unit thus belong to each translation, and the caller
  // passes just the number.
  EXPECT_EQ(root->pages().proxies().delay().result(120), QString::fromUtf8("Задержка: 120 мс"));
  // Binds the node once so that the three checks below call the same method with different
  // arguments.
  const auto& info = root->components().subscriptionInfo();
  // The template "осталось {duration} дней" has a fixed noun, so 1 gives "1 дней". The plural rule
  // is not consulted on this path; where it is, kDays expects "1 день".
  EXPECT_EQ(info.remainingDuration(1), QString::fromUtf8("осталось 1 дней"));
  // 21 is the other telling count: kDays expects "21 день", while the template keeps "дней". If
  // this method were changed to choose a plural form, this check and the one above would fail,
  // whereas a check with 5 would still pass.
  EXPECT_EQ(info.remainingDuration(21), QString::fromUtf8("осталось 21 дней"));
  // The argument can be text as well as a number. U+221E is the infinity sign, written as an
  // escape in the argument and as the character itself in the expected value; both stand for the
  // same code point. A text like this has no count to choose a noun form by, and the template puts
  // it in as it is.
  EXPECT_EQ(info.remainingDuration(QString::fromUtf8("\u221e")),
            QString::fromUtf8("осталось ∞ дней"));
  // The separator is a middle dot, U+00B7, with a space on each side, not a full stop or a hyphen.
  // Retyping it with a similar sign would make the comparison fail.
  EXPECT_EQ(root->connection().proxyReady(),
            QString::fromUtf8("Прокси готов · соединение не проверено"));
  // `connectionReview` is a group directly under the root, beside `connection` and not inside it.
  // Its `timeout` is a separate text from `errors.connection.timeout`, which reads "Тайм-аут
  // подключения", so the two are easy to mix up when editing.
  EXPECT_EQ(root->connectionReview().timeout(), QString::fromUtf8("Тайм-аут проверки"));
  // A name that itself contains quotes goes in unescaped. The template `"{name}" успешно обновлен`
  // adds its own pair around it, so `a "b"` ends in two quotes in a row. Escaping or stripping
  // quotes in the argument would break this expectation.
  EXPECT_EQ(root->pages().profiles().msg().update().successNamed(QStringLiteral("a \"b\"")),
            QString::fromUtf8("\"a \"b\"\" успешно обновлен"));
}

}  // namespace
}  // namespace app::core::localization
