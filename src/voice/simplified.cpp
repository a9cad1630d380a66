#include "voice/simplified.h"

#include <algorithm>
#include <array>

#include "utils/text.h"

namespace torvik::voice {

namespace {

// The 305 traditional characters of common words in recognised speech and
// their simplified forms, sorted by the traditional character so that a
// lookup is a binary search. Seven characters map to themselves (需 非 靠 朋
// 餐 盈 富): they count as table characters but do not change.
constexpr auto kTable = std::to_array<TraditionalMapping>({
    {U'來', U'来'}, {U'倉', U'仓'}, {U'個', U'个'}, {U'們', U'们'}, {U'傳', U'传'}, {U'債', U'债'},
    {U'價', U'价'}, {U'儲', U'储'}, {U'兩', U'两'}, {U'劃', U'划'}, {U'動', U'动'}, {U'務', U'务'},
    {U'勞', U'劳'}, {U'匯', U'汇'}, {U'區', U'区'}, {U'問', U'问'}, {U'嚴', U'严'}, {U'國', U'国'},
    {U'園', U'园'}, {U'圓', U'圆'}, {U'圖', U'图'}, {U'報', U'报'}, {U'場', U'场'}, {U'壞', U'坏'},
    {U'夠', U'够'}, {U'夢', U'梦'}, {U'學', U'学'}, {U'富', U'富'}, {U'實', U'实'}, {U'寫', U'写'},
    {U'將', U'将'}, {U'對', U'对'}, {U'導', U'导'}, {U'層', U'层'}, {U'屬', U'属'}, {U'幣', U'币'},
    {U'幫', U'帮'}, {U'幾', U'几'}, {U'廠', U'厂'}, {U'廣', U'广'}, {U'廳', U'厅'}, {U'後', U'后'},
    {U'從', U'从'}, {U'愛', U'爱'}, {U'慶', U'庆'}, {U'憂', U'忧'}, {U'應', U'应'}, {U'戰', U'战'},
    {U'損', U'损'}, {U'擁', U'拥'}, {U'攜', U'携'}, {U'數', U'数'}, {U'斷', U'断'}, {U'時', U'时'},
    {U'曆', U'历'}, {U'書', U'书'}, {U'會', U'会'}, {U'朋', U'朋'}, {U'東', U'东'}, {U'條', U'条'},
    {U'業', U'业'}, {U'極', U'极'}, {U'構', U'构'}, {U'標', U'标'}, {U'樣', U'样'}, {U'樹', U'树'},
    {U'橋', U'桥'}, {U'機', U'机'}, {U'歡', U'欢'}, {U'歲', U'岁'}, {U'氣', U'气'}, {U'沒', U'没'},
    {U'滿', U'满'}, {U'漁', U'渔'}, {U'漢', U'汉'}, {U'潤', U'润'}, {U'濟', U'济'}, {U'為', U'为'},
    {U'無', U'无'}, {U'熱', U'热'}, {U'燈', U'灯'}, {U'營', U'营'}, {U'現', U'现'}, {U'環', U'环'},
    {U'產', U'产'}, {U'畫', U'画'}, {U'當', U'当'}, {U'發', U'发'}, {U'盈', U'盈'}, {U'盡', U'尽'},
    {U'監', U'监'}, {U'眾', U'众'}, {U'確', U'确'}, {U'碼', U'码'}, {U'礦', U'矿'}, {U'禮', U'礼'},
    {U'稅', U'税'}, {U'種', U'种'}, {U'窮', U'穷'}, {U'競', U'竞'}, {U'節', U'节'}, {U'範', U'范'},
    {U'糾', U'纠'}, {U'紀', U'纪'}, {U'約', U'约'}, {U'紅', U'红'}, {U'級', U'级'}, {U'細', U'细'},
    {U'組', U'组'}, {U'結', U'结'}, {U'絕', U'绝'}, {U'給', U'给'}, {U'統', U'统'}, {U'經', U'经'},
    {U'綜', U'综'}, {U'網', U'网'}, {U'線', U'线'}, {U'練', U'练'}, {U'縣', U'县'}, {U'總', U'总'},
    {U'織', U'织'}, {U'羅', U'罗'}, {U'習', U'习'}, {U'聯', U'联'}, {U'職', U'职'}, {U'聽', U'听'},
    {U'腦', U'脑'}, {U'與', U'与'}, {U'興', U'兴'}, {U'舉', U'举'}, {U'華', U'华'}, {U'萬', U'万'},
    {U'藝', U'艺'}, {U'藥', U'药'}, {U'處', U'处'}, {U'虧', U'亏'}, {U'術', U'术'}, {U'衛', U'卫'},
    {U'裡', U'里'}, {U'複', U'复'}, {U'見', U'见'}, {U'規', U'规'}, {U'視', U'视'}, {U'親', U'亲'},
    {U'覺', U'觉'}, {U'觀', U'观'}, {U'計', U'计'}, {U'記', U'记'}, {U'設', U'设'}, {U'許', U'许'},
    {U'訴', U'诉'}, {U'評', U'评'}, {U'試', U'试'}, {U'詩', U'诗'}, {U'話', U'话'}, {U'詳', U'详'},
    {U'認', U'认'}, {U'語', U'语'}, {U'誤', U'误'}, {U'說', U'说'}, {U'誰', U'谁'}, {U'課', U'课'},
    {U'論', U'论'}, {U'諸', U'诸'}, {U'謀', U'谋'}, {U'證', U'证'}, {U'識', U'识'}, {U'讀', U'读'},
    {U'變', U'变'}, {U'讓', U'让'}, {U'財', U'财'}, {U'貢', U'贡'}, {U'貧', U'贫'}, {U'貨', U'货'},
    {U'貸', U'贷'}, {U'費', U'费'}, {U'貿', U'贸'}, {U'賀', U'贺'}, {U'資', U'资'}, {U'賠', U'赔'},
    {U'賣', U'卖'}, {U'賤', U'贱'}, {U'質', U'质'}, {U'賬', U'账'}, {U'賴', U'赖'}, {U'賺', U'赚'},
    {U'購', U'购'}, {U'賽', U'赛'}, {U'贏', U'赢'}, {U'趕', U'赶'}, {U'車', U'车'}, {U'軟', U'软'},
    {U'較', U'较'}, {U'載', U'载'}, {U'輔', U'辅'}, {U'輕', U'轻'}, {U'輪', U'轮'}, {U'輸', U'输'},
    {U'轉', U'转'}, {U'辦', U'办'}, {U'農', U'农'}, {U'這', U'这'}, {U'連', U'连'}, {U'進', U'进'},
    {U'遊', U'游'}, {U'運', U'运'}, {U'過', U'过'}, {U'達', U'达'}, {U'違', U'违'}, {U'遞', U'递'},
    {U'遠', U'远'}, {U'適', U'适'}, {U'選', U'选'}, {U'遺', U'遗'}, {U'還', U'还'}, {U'邊', U'边'},
    {U'醫', U'医'}, {U'針', U'针'}, {U'銀', U'银'}, {U'銷', U'销'}, {U'鋼', U'钢'}, {U'錄', U'录'},
    {U'錢', U'钱'}, {U'錯', U'错'}, {U'鍵', U'键'}, {U'鎖', U'锁'}, {U'鏡', U'镜'}, {U'鐘', U'钟'},
    {U'鐵', U'铁'}, {U'鑒', U'鉴'}, {U'長', U'长'}, {U'門', U'门'}, {U'閃', U'闪'}, {U'閉', U'闭'},
    {U'開', U'开'}, {U'間', U'间'}, {U'閱', U'阅'}, {U'關', U'关'}, {U'陣', U'阵'}, {U'陰', U'阴'},
    {U'陳', U'陈'}, {U'陸', U'陆'}, {U'陽', U'阳'}, {U'隊', U'队'}, {U'際', U'际'}, {U'隨', U'随'},
    {U'險', U'险'}, {U'隱', U'隐'}, {U'雖', U'虽'}, {U'雙', U'双'}, {U'雜', U'杂'}, {U'離', U'离'},
    {U'難', U'难'}, {U'雲', U'云'}, {U'電', U'电'}, {U'需', U'需'}, {U'霧', U'雾'}, {U'靜', U'静'},
    {U'非', U'非'}, {U'靠', U'靠'}, {U'響', U'响'}, {U'頂', U'顶'}, {U'項', U'项'}, {U'順', U'顺'},
    {U'須', U'须'}, {U'預', U'预'}, {U'領', U'领'}, {U'頭', U'头'}, {U'頻', U'频'}, {U'題', U'题'},
    {U'額', U'额'}, {U'顏', U'颜'}, {U'願', U'愿'}, {U'顧', U'顾'}, {U'風', U'风'}, {U'飛', U'飞'},
    {U'餅', U'饼'}, {U'養', U'养'}, {U'餐', U'餐'}, {U'餘', U'余'}, {U'館', U'馆'}, {U'饋', U'馈'},
    {U'馬', U'马'}, {U'駐', U'驻'}, {U'駕', U'驾'}, {U'駛', U'驶'}, {U'騎', U'骑'}, {U'驅', U'驱'},
    {U'驗', U'验'}, {U'驚', U'惊'}, {U'體', U'体'}, {U'髮', U'发'}, {U'魚', U'鱼'}, {U'魯', U'鲁'},
    {U'鮮', U'鲜'}, {U'鳥', U'鸟'}, {U'鳴', U'鸣'}, {U'麗', U'丽'}, {U'麥', U'麦'}, {U'黃', U'黄'},
    {U'點', U'点'}, {U'黨', U'党'}, {U'齊', U'齐'}, {U'齒', U'齿'}, {U'龍', U'龙'},
});

constexpr bool sorted_and_distinct() {
  for (std::size_t i = 1; i < kTable.size(); ++i) {
    if (kTable[i - 1].traditional >= kTable[i].traditional) return false;
  }
  return true;
}
static_assert(sorted_and_distinct(),
              "the table must be sorted by its traditional character, without repeats");
static_assert(kTable.size() == 305);

const TraditionalMapping* find(char32_t c) {
  const auto* it =
      std::lower_bound(kTable.begin(), kTable.end(), c,
                       [](const TraditionalMapping& m, char32_t key) { return m.traditional < key; });
  return it != kTable.end() && it->traditional == c ? it : nullptr;
}

// Calls `visit(code point, byte offset, byte length)` for each character of
// `text`; an invalid byte is visited as itself with no code point.
template <class Visit>
void walk(std::string_view text, Visit visit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> cp = text::next_code_point(text, pos);
    visit(cp, start, pos - start);
  }
}

}  // namespace

bool is_traditional_chinese(char32_t c) { return find(c) != nullptr; }

std::size_t count_traditional_chinese(std::string_view text) {
  std::size_t n = 0;
  walk(text, [&](std::optional<char32_t> cp, std::size_t, std::size_t) {
    if (cp && find(*cp) != nullptr) ++n;
  });
  return n;
}

bool contains_traditional_chinese(std::string_view text) { return count_traditional_chinese(text) > 0; }

std::string to_simplified_chinese(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  walk(text, [&](std::optional<char32_t> cp, std::size_t start, std::size_t length) {
    const TraditionalMapping* m = cp ? find(*cp) : nullptr;
    if (m != nullptr) {
      text::append_utf8(m->simplified, out);
    } else {
      out.append(text.substr(start, length));
    }
  });
  return out;
}

std::span<const TraditionalMapping> traditional_table() { return kTable; }

}  // namespace torvik::voice
