"use strict";
// Builds the report from the JSON data of the page. Texts from the files go
// into the document through textContent and setAttribute only.
(function () {
  const SVG = "http://www.w3.org/2000/svg";
  const data = JSON.parse(document.getElementById("report-data").textContent);
  const categories = data.categories;
  const state = {
    category: "", split: "", minScore: 0, page: 0, visible: data.items.map((_, key) => key),
  };

  function element(tag, attributes, text) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function svgElement(tag, attributes, text) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function categoryName(position) {
    return position >= 0 && position < categories.length ? categories[position].name : "(unknown category)";
  }

  function categoryColor(position) {
    return position >= 0 && position < categories.length ? categories[position].color : "#b0b0b0";
  }

  function pointsText(flat) {
    const pairs = [];
    for (let i = 0; i + 1 < flat.length; i += 2) pairs.push(flat[i] + "," + flat[i + 1]);
    return pairs.join(" ");
  }

  // --- summary, charts and tables -----------------------------------------

  function showSummary() {
    document.getElementById("title").textContent = data.title;
    const totals = document.getElementById("totals");
    for (const [name, value] of Object.entries(data.summary)) {
      const box = element("div", { class: "total", "data-total": name });
      box.append(element("b", {}, String(value)), element("span", {}, name));
      totals.append(box);
    }
    if (data.outputs && data.outputs.length) {
      document.getElementById("outputs").hidden = false;
      document.getElementById("output-list").textContent = data.outputs.join(", ");
    }
    if (data.splits.length) {
      const table = document.getElementById("splits");
      table.hidden = false;
      for (const split of data.splits) {
        const row = element("tr", { "data-split": split.name });
        for (const value of [split.name, split.file, split.images, split.annotations]) {
          row.append(element("td", {}, String(value)));
        }
        table.tBodies[0].append(row);
      }
    }
    if (data.grouping) {
      const grouping = document.getElementById("grouping");
      grouping.hidden = false;
      grouping.textContent = "Grouped into " + data.grouping + ".";
    }
  }

  function barChart(container, bars, onPick) {
    if (!bars.length) {
      container.append(element("p", { class: "empty" }, "none"));
      return;
    }
    const rowHeight = 22, labelWidth = 170, barWidth = 260, countWidth = 60;
    const most = Math.max(1, ...bars.map((bar) => bar.value));
    const chart = svgElement("svg", {
      class: "chart", width: labelWidth + barWidth + countWidth, height: rowHeight * bars.length + 4,
      role: "img",
    });
    bars.forEach((bar, row) => {
      const y = row * rowHeight + 2;
      const group = svgElement("g", { class: "bar", "data-name": bar.name });
      group.append(svgElement("title", {}, bar.name + ": " + bar.value));
      const label = bar.name.length > 26 ? bar.name.slice(0, 25) + "\u2026" : bar.name;
      group.append(svgElement("text", { x: labelWidth - 6, y: y + 15, "text-anchor": "end" }, label));
      group.append(svgElement("rect", {
        x: labelWidth, y: y + 3, height: rowHeight - 6,
        width: Math.max(1, (barWidth * bar.value) / most), fill: bar.color,
      }));
      group.append(svgElement("text", { x: labelWidth + barWidth + 6, y: y + 15 }, String(bar.value)));
      if (onPick) group.addEventListener("click", () => onPick(bar.name));
      chart.append(group);
    });
    container.append(chart);
  }

  function showCharts() {
    barChart(document.getElementById("category-chart"),
      categories.map((category) => ({ name: category.name, value: category.count, color: category.color })),
      (name) => setFilter("category-filter", name));
    barChart(document.getElementById("left-out-chart"),
      data.left_out.map(([kind, count]) => ({ name: kind, value: count, color: "#8a93a6" })));
  }

  function itemLink(key, text) {
    if (key === null || key === undefined) return document.createTextNode(text);
    return element("a", { href: "#item-" + key }, text);
  }

  function showProblems() {
    const skipped = document.getElementById("skipped");
    document.getElementById("skipped-count").textContent = "(" + data.skipped.length + ")";
    for (const entry of data.skipped) {
      const row = element("tr");
      const file = element("td");
      file.append(itemLink(entry.item, entry.message));
      row.append(file);
      skipped.tBodies[0].append(row);
    }
    const warnings = document.getElementById("warnings");
    document.getElementById("warnings-count").textContent = "(" + data.warnings.length + ")";
    for (const entry of data.warnings) {
      const cell = element("td");
      cell.append(itemLink(entry.item, entry.message));
      const row = element("tr");
      row.append(cell);
      warnings.tBodies[0].append(row);
    }
    skipped.hidden = !data.skipped.length;
    warnings.hidden = !data.warnings.length;
  }

  // --- gallery ---------------------------------------------------------------

  function picture(item, large) {
    const width = Math.max(1, item.width || 1), height = Math.max(1, item.height || 1);
    const box = element("div", { class: "thumb" });
    box.style.aspectRatio = width + " / " + height;
    if (item.src) {
      box.append(element("img", { src: item.src, alt: item.name, loading: "lazy", decoding: "async" }));
    }
    const overlay = svgElement("svg", {
      viewBox: "0 0 " + width + " " + height, preserveAspectRatio: "none",
    });
    item.annotations.forEach(([category, polygons, bbox, kind, index, description, measures, found]) => {
      const name = categoryName(category), color = categoryColor(category);
      const group = svgElement("g", { class: "annotation", "data-category": name, "data-kind": kind });
      if (state.category && name !== state.category) group.classList.add("hidden");
      if (found === true) group.classList.add("found");
      if (found === false) group.classList.add("missed");
      const tooltip = [name, (kind + " " + index).trim(), description, measures, foundText(found)]
        .filter(Boolean).join("\n");
      group.append(svgElement("title", {}, tooltip));
      for (const polygon of polygons) {
        group.append(svgElement("polygon", { points: pointsText(polygon), fill: color, stroke: color }));
      }
      if (bbox.length === 4) {
        group.append(svgElement("rect", {
          class: "bbox", x: bbox[0], y: bbox[1], width: bbox[2], height: bbox[3], stroke: color,
        }));
      }
      overlay.append(group);
    });
    for (const prediction of item.predictions || []) overlay.append(predictionGroup(prediction));
    box.append(overlay);
    if (large) {
      const fit = Math.min(window.innerWidth * 0.9, 1000, (window.innerHeight * 0.75 * width) / height);
      box.style.width = Math.max(100, fit) + "px";
    }
    return box;
  }

  // --- predictions ---------------------------------------------------------------

  function foundText(found) {
    if (found === true) return "found by a prediction";
    if (found === false) return "missed by the predictions";
    return "";
  }

  function predictionShown([category, , , score]) {
    return (!state.category || categoryName(category) === state.category) && score >= state.minScore;
  }

  // Predictions are outlines without fill, dashed, over the truth's filled shapes.
  function predictionGroup(prediction) {
    const [category, polygons, bbox, score, found] = prediction;
    const name = categoryName(category), color = categoryColor(category);
    const group = svgElement("g", {
      class: "prediction " + (found ? "matched" : "unmatched"), "data-category": name,
      "data-score": String(score),
    });
    if (!predictionShown(prediction)) group.classList.add("hidden");
    group.append(svgElement("title", {},
      ["prediction: " + name, "score " + score, found ? "matches a truth shape" : "matches no truth shape"]
        .join("\n")));
    for (const polygon of polygons) {
      group.append(svgElement("polygon", { points: pointsText(polygon), stroke: color }));
    }
    if (!polygons.length && bbox.length === 4) {
      group.append(svgElement("rect", { x: bbox[0], y: bbox[1], width: bbox[2], height: bbox[3], stroke: color }));
    }
    return group;
  }

  function matchesText(item) {
    const found = item.annotations.filter((annotation) => annotation[7] === true).length;
    const matched = item.predictions.filter((prediction) => prediction[4]).length;
    return "truth: " + found + " found, " + (item.annotations.length - found) + " missed \u00b7 predictions: " +
      matched + " matched, " + (item.predictions.length - matched) + " unmatched";
  }

  function figureText(value) {
    return value === null || value === undefined ? "\u2013" : value.toFixed(3);
  }

  function evaluationRow(name, figures) {
    const row = element("tr", { "data-category": name });
    row.append(element("td", {}, name));
    for (const type of ["bbox", "segm"]) {
      for (const figure of ["AP", "AP50", "AP75", "AR100"]) {
        const value = figures[type] ? figures[type][figure] : null;
        row.append(element("td", { "data-figure": type + "-" + figure }, figureText(value)));
      }
    }
    return row;
  }

  function showPredictions() {
    const predictions = data.predictions;
    if (!predictions) return;
    document.getElementById("predictions").hidden = false;
    document.getElementById("min-score-control").hidden = false;
    document.getElementById("predictions-count").textContent = "(" + predictions.count + ")";
    const unknown = predictions.unknown.map(([image, count]) => count + " for image_id " + image);
    document.getElementById("predictions-note").textContent =
      "In the gallery the truth is filled, the predictions are dashed outlines (dotted where a " +
      "prediction matches no truth shape). Matched at IoU 0.5 on " +
      (predictions.matched_on === "segm" ? "segments" : "boxes") + "." +
      (unknown.length ? " Not shown (images the data set lacks): " + unknown.join(", ") + "." : "");
    const rows = document.querySelector("#evaluation tbody");
    const overall = {}, perCategory = new Map();
    for (const [type, summary] of Object.entries(predictions.evaluation)) {
      overall[type] = summary.overall;
      for (const [category, figures] of summary.per_category) {
        if (!perCategory.has(category)) perCategory.set(category, {});
        perCategory.get(category)[type] = figures;
      }
    }
    rows.append(evaluationRow("all categories", overall));
    for (const [category, figures] of perCategory) rows.append(evaluationRow(categoryName(category), figures));
    document.getElementById("min-score").addEventListener("input", (event) => {
      const value = Number(event.target.value);
      state.minScore = Number.isFinite(value) ? value : 0;
      applyFilters();
    });
  }

  function card(key) {
    const item = data.items[key];
    const figure = element("figure", { class: "card", id: "item-" + key, "data-split": item.split });
    figure.append(picture(item, false));
    const caption = element("figcaption");
    caption.append(element("b", {}, item.name));
    caption.append(document.createTextNode(
      " \u00b7 " + item.annotations.length + " annotation" + (item.annotations.length === 1 ? "" : "s")));
    if (item.skipped) caption.append(element("span", { class: "reason" }, "skipped: " + item.skipped));
    if (item.note) caption.append(element("span", { class: "note" }, item.note));
    if (item.predictions) caption.append(element("span", { class: "matches" }, matchesText(item)));
    figure.append(caption);
    figure.addEventListener("click", () => openLarge(key));
    return figure;
  }

  function matches(item) {
    if (state.split && item.split !== state.split) return false;
    if (!state.category) return true;
    return item.annotations.some(([category]) => categoryName(category) === state.category) ||
      (item.predictions || []).some(predictionShown);
  }

  function pageCount() {
    return Math.max(1, Math.ceil(state.visible.length / data.page_size));
  }

  function showPage() {
    const gallery = document.getElementById("gallery");
    gallery.replaceChildren();
    const first = state.page * data.page_size;
    for (const key of state.visible.slice(first, first + data.page_size)) gallery.append(card(key));
    const pages = pageCount();
    document.getElementById("page-number").textContent = "page " + (state.page + 1) + " of " + pages;
    document.getElementById("previous-page").disabled = state.page === 0;
    document.getElementById("next-page").disabled = state.page + 1 >= pages;
    document.getElementById("shown").textContent =
      state.visible.length + " of " + data.items.length + " images";
  }

  function applyFilters() {
    state.visible = [];
    data.items.forEach((item, key) => { if (matches(item)) state.visible.push(key); });
    state.page = 0;
    showPage();
  }

  function fillSelect(id, everything, names) {
    const select = document.getElementById(id);
    select.append(element("option", { value: "" }, everything));
    for (const name of names) select.append(element("option", { value: name }, name));
    return select;
  }

  function setFilter(id, value) {
    const select = document.getElementById(id);
    select.value = value;
    select.dispatchEvent(new Event("change"));
  }

  function showGallery() {
    fillSelect("category-filter", "all categories", categories.map((category) => category.name))
      .addEventListener("change", (event) => { state.category = event.target.value; applyFilters(); });
    const splits = [...new Set(data.items.map((item) => item.split))].filter(Boolean);
    const splitSelect = fillSelect("split-filter", "all splits", splits);
    splitSelect.disabled = splits.length < 2 && !splits.includes("(skipped)");
    splitSelect.addEventListener("change", (event) => { state.split = event.target.value; applyFilters(); });
    document.getElementById("previous-page").addEventListener("click", () => { state.page -= 1; showPage(); });
    document.getElementById("next-page").addEventListener("click", () => { state.page += 1; showPage(); });
    applyFilters();
  }

  // --- large view and links ----------------------------------------------------

  function openLarge(key) {
    const item = data.items[key];
    document.getElementById("large-title").textContent = item.name;
    document.getElementById("large-source").textContent =
      [item.source, item.split, item.skipped ? "skipped: " + item.skipped : "", item.note]
        .filter(Boolean).join(" \u00b7 ");
    document.getElementById("large-picture").replaceChildren(picture(item, true));
    const rows = document.querySelector("#large-annotations tbody");
    rows.replaceChildren();
    for (const [category, , , kind, index, description, , found] of item.annotations) {
      const row = element("tr");
      for (const value of [categoryName(category), kind, index, description, foundText(found)]) {
        row.append(element("td", {}, value));
      }
      rows.append(row);
    }
    const predicted = document.getElementById("large-predictions");
    predicted.hidden = !item.predictions;
    predicted.tBodies[0].replaceChildren();
    for (const prediction of item.predictions || []) {
      if (!predictionShown(prediction)) continue;
      const [category, , , score, found] = prediction;
      const row = element("tr");
      for (const value of [categoryName(category), String(score), found ? "yes" : "no"]) {
        row.append(element("td", {}, value));
      }
      predicted.tBodies[0].append(row);
    }
    document.getElementById("large-view").showModal();
  }

  function showLinkedItem() {
    const match = /^#item-(\d+)$/.exec(window.location.hash);
    if (!match || !(Number(match[1]) in data.items)) return;
    const key = Number(match[1]);
    if (!state.visible.includes(key)) {
      setFilter("category-filter", "");
      setFilter("split-filter", "");
    }
    state.page = Math.floor(state.visible.indexOf(key) / data.page_size);
    showPage();
    const target = document.getElementById("item-" + key);
    document.querySelectorAll(".card.highlight").forEach((node) => node.classList.remove("highlight"));
    target.classList.add("highlight");
    target.scrollIntoView({ block: "center" });
  }

  showSummary();
  showCharts();
  showProblems();
  showPredictions();
  showGallery();
  window.addEventListener("hashchange", showLinkedItem);
  showLinkedItem();
})();
