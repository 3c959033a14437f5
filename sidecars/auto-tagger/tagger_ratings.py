"""The tagger's content rating: the model's own rating tier, raised (never lowered) by the indicator
tags found in the image."""

# Rating tiers and the indicator tags that raise the model's own rating.
RATING_LEVELS = {"pg": 0, "pg13": 1, "r": 2, "x": 3, "xxx": 4}
RATING_BY_LEVEL = {level: name for name, level in RATING_LEVELS.items()}
BASE_RATINGS = {"general": "pg", "sensitive": "r", "questionable": "x", "explicit": "xxx"}

PG13_INDICATORS = frozenset({
    "backless_dress", "backless_outfit", "bare_shoulders", "bra_visible_through_clothes", "cleavage",
    "cleavage_cutout", "crop_top_overhang", "deep_neckline", "garter_straps", "halterneck", "high_slit",
    "low_neckline", "micro_skirt", "navel", "navel_cutout", "off-shoulder", "off_shoulder",
    "see-through_silhouette", "short_shorts", "shoulder_cutout", "side_slit", "sideboob", "skin_tight",
    "sleeveless", "sports_bra", "strapless", "tankini", "thigh_strap", "tight_clothes", "tube_top",
    "underboob", "underboob_cutout", "visible_bra", "wet_clothes",
})
R_INDICATORS = frozenset({
    "ass_focus", "babydoll", "bare_legs", "bath_towel", "bikini", "bodysuit", "bra", "bra_pull",
    "bunny_suit", "cameltoe", "camisole", "chemise", "clothes_pull", "convenient_censoring", "crop_top",
    "dress_lift", "fishnets", "g-string", "garter_belt", "hair_censor", "leotard", "lifted_by_self",
    "light_censor", "lingerie", "maid_bikini", "micro_bikini", "midriff", "miniskirt", "naked_apron",
    "naked_shirt", "naked_towel", "negligee", "nightgown", "one-piece_swimsuit", "panties", "panty_pull",
    "shirt_lift", "skirt_lift", "stomach", "string_bikini", "swimsuit", "teddy_(clothing)", "thong",
    "underwear", "undressing",
})
X_INDICATORS = frozenset({
    "anus", "areolae", "ass", "between_breasts", "bottomless", "breasts_out", "completely_nude",
    "covering_breasts", "covering_crotch", "groin", "naked", "nipples", "no_bra", "no_panties", "nude",
    "nude_cover", "paizuri_invitation", "presenting", "pubic_hair", "pussy", "spread_legs", "spread_pussy",
    "strategically_covered", "topless",
})
XXX_INDICATORS = frozenset({
    "69_(position)", "after_sex", "ahegao", "anal", "bestiality", "blowjob", "bukkake", "condom",
    "cowgirl_position", "creampie", "cum", "cum_in_mouth", "cum_in_pussy", "cum_on_body", "cum_on_breasts",
    "cum_on_face", "cunnilingus", "deepthroat", "dildo", "doggystyle", "ejaculation", "erection", "facial",
    "fellatio", "female_ejaculation", "fingering", "footjob", "futa", "futanari", "gangbang", "grinding",
    "group_sex", "handjob", "incest", "insertion", "irrumatio", "licking_penis", "masturbation",
    "missionary", "monster_sex", "object_insertion", "oral", "orgy", "paizuri", "penetration", "penis",
    "rape", "reverse_cowgirl", "sex", "sex_from_behind", "sex_toy", "squirting", "suspended_congress",
    "tentacle_sex", "tentacles", "thighjob", "threesome", "titfuck", "used_condom", "used_tissue",
    "vaginal", "vibrator", "yaoi", "yuri_sex",
})
INNOCENT_CONTEXT = frozenset({
    "ao_dai", "ballet", "cheerleader", "cheongsam", "child", "elementary_school", "evening_gown",
    "flat_chest", "formal_dress", "gym_uniform", "gymnastics_leotard", "hanbok", "kid", "kimono",
    "kindergarten_uniform", "loli", "school_uniform", "shota", "soccer_uniform", "sports_uniform",
    "wedding_dress", "young", "yukata",
})
INDICATOR_LEVELS = (
    (XXX_INDICATORS, RATING_LEVELS["xxx"]),
    (X_INDICATORS, RATING_LEVELS["x"]),
    (R_INDICATORS, RATING_LEVELS["r"]),
    (PG13_INDICATORS, RATING_LEVELS["pg13"]),
)


def base_rating(rating_scores):
    best_label, best = None, None
    for label, probability in rating_scores.items():
        if best is None or probability > best:
            best_label, best = label, probability
    return BASE_RATINGS.get(best_label, "pg") if best_label is not None else "pg"


def adjust_rating(base, names):
    """Raises the model's rating from the tags found; never lowers it."""
    names = {name.lower().replace(" ", "_") for name in names}
    innocent = bool(names & INNOCENT_CONTEXT)
    level = 0
    for members, tier in INDICATOR_LEVELS:
        if names & members:
            level = max(level, tier)
    if "cleavage" in names and "large_breasts" in names:
        level = max(level, RATING_LEVELS["r"])
    base_level = RATING_LEVELS[base]
    if level == RATING_LEVELS["xxx"]:
        return "xxx"
    if level in (RATING_LEVELS["x"], RATING_LEVELS["r"]):
        return RATING_BY_LEVEL[level] if base_level < level else base
    if level == RATING_LEVELS["pg13"] and not innocent:
        return "pg13" if base == "pg" else base
    return base
