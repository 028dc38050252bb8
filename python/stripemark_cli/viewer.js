// The page of one layer (stripemark_cli.viewer): decodes the layer written by the package, draws
// it with plotly.js, shows the row of the scanline under the pointer and recolours on request.
// Every number shown comes from the package's table; here they are only looked up.
(function () {
  "use strict";
  performance.mark("stripemark-start");
  var data = JSON.parse(document.getElementById("stripemark-data").textContent);
  var plot = document.getElementById("stripemark-plot");
  var tooltip = document.getElementById("stripemark-tooltip");
  var select = document.getElementById("stripemark-colour");
  var scaleBox = document.getElementById("stripemark-scale");

  var TYPES = { f4: Float32Array, i4: Int32Array, i1: Int8Array };
  function decode(spec) {
    var text = atob(spec.bdata), bytes = new Uint8Array(text.length);
    for (var i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return new TYPES[spec.dtype](bytes.buffer);
  }
  var rows = {};
  Object.keys(data.rows).forEach(function (name) { rows[name] = decode(data.rows[name]); });
  var rowCount = rows.scanline_id.length;
  var paletteIndex = decode(data.paletteIndex);
  var segments = {};
  Object.keys(data.segments).forEach(function (name) { segments[name] = decode(data.segments[name]); });

  // The row of each drawn sample, from the runs the package wrote.
  function expandRuns(runRows, runLengths, count) {
    var out = new Int32Array(count), at = 0;
    for (var r = 0; r < runRows.length; r++) {
      out.fill(runRows[r], at, at + runLengths[r]);
      at += runLengths[r];
    }
    return out;
  }
  var kinds = ["lased", "unassigned", "off"];
  var sampleRows = {};
  kinds.forEach(function (kind) {
    var s = data.samples[kind];
    sampleRows[kind] = expandRuns(decode(s.runRows), decode(s.runLengths), s.count);
  });

  // The colour classes of a colouring: the palette index by id, or the value of a column in 12
  // even steps from its least to its largest finite value; class 12 is "no value".
  var STEPS = data.scale.length, NO_VALUE = STEPS;
  function classesOf(colouring) {
    var classes = new Int8Array(rowCount);
    if (colouring.column === null) { classes.set(paletteIndex); return { classes: classes }; }
    var values = rows[colouring.column], low = Infinity, high = -Infinity, i;
    for (i = 0; i < rowCount; i++) {
      if (isFinite(values[i])) { if (values[i] < low) low = values[i]; if (values[i] > high) high = values[i]; }
    }
    var span = high - low;
    for (i = 0; i < rowCount; i++) {
      var v = values[i];
      classes[i] = !isFinite(v) ? NO_VALUE
        : span > 0 ? Math.min(STEPS - 1, Math.floor((v - low) / span * STEPS)) : 0;
    }
    return { classes: classes, low: low, high: high };
  }
  function coloursOf(colouring) {
    return colouring.column === null ? data.palette : data.scale;
  }

  // Traces: one line trace per colour class (plotly draws one colour per line trace), then the
  // samples: lased on a scanline, on no scanline, laser off.
  var CLASSES = STEPS + 1;
  var segmentRows = [];
  function lineTraces(classes, colours) {
    var counts = new Int32Array(CLASSES), c, i;
    for (i = 0; i < rowCount; i++) counts[classes[i]]++;
    var traces = [];
    segmentRows = [];
    for (c = 0; c < CLASSES; c++) {
      traces.push({ x: new Float32Array(3 * counts[c]), y: new Float32Array(3 * counts[c]), fill: 0 });
      segmentRows.push(new Int32Array(counts[c]));
    }
    for (i = 0; i < rowCount; i++) {
      var t = traces[classes[i]], k = t.fill++;
      t.x[3 * k] = segments.x_start[i]; t.x[3 * k + 1] = segments.x_end[i]; t.x[3 * k + 2] = NaN;
      t.y[3 * k] = segments.y_start[i]; t.y[3 * k + 1] = segments.y_end[i]; t.y[3 * k + 2] = NaN;
      segmentRows[classes[i]][k] = i;
    }
    return traces.map(function (t, c) {
      return { type: "scattergl", mode: "lines", x: t.x, y: t.y, hoverinfo: "none",
               line: { width: 1.5, color: c < colours.length ? colours[c] : data.noValue },
               showlegend: c === 0, legendgroup: "segments", name: "scanline segments" };
    });
  }
  // The lased samples, split by the colour class of their scanline alike: one colour per
  // trace draws far faster than a colour per point.
  var lasedRows = [];
  function lasedTraces(classes, colours) {
    var s = data.samples.lased, x = decoded(s, "x"), y = decoded(s, "y"), r = sampleRows.lased;
    var counts = new Int32Array(CLASSES), c, i;
    for (i = 0; i < r.length; i++) counts[classes[r[i]]]++;
    var parts = [];
    lasedRows = [];
    for (c = 0; c < CLASSES; c++) {
      parts.push({ x: new Float32Array(counts[c]), y: new Float32Array(counts[c]), fill: 0 });
      lasedRows.push(new Int32Array(counts[c]));
    }
    for (i = 0; i < r.length; i++) {
      var k = classes[r[i]], part = parts[k], at = part.fill++;
      part.x[at] = x[i]; part.y[at] = y[i]; lasedRows[k][at] = r[i];
    }
    return parts.map(function (part, c) {
      return { type: "scattergl", mode: "markers", x: part.x, y: part.y, hoverinfo: "none",
               marker: { size: 3, color: c < colours.length ? colours[c] : data.noValue },
               showlegend: c === 0, legendgroup: "lased", name: "samples on a scanline" };
    });
  }
  var decodedSamples = {};
  function decoded(s, axis) {
    var key = s === data.samples.lased ? "lased" + axis : null;
    if (key === null) return decode(s[axis]);
    if (!(key in decodedSamples)) decodedSamples[key] = decode(s[axis]);
    return decodedSamples[key];
  }
  function sampleTrace(kind, name, marker) {
    var s = data.samples[kind];
    return { type: "scattergl", mode: "markers", x: decode(s.x), y: decode(s.y),
             hoverinfo: "none", name: name, marker: marker };
  }

  performance.mark("stripemark-decoded");
  var current = data.colourings[0];
  function traces(colouring) {
    var found = classesOf(colouring), colours = coloursOf(colouring);
    var out = lineTraces(found.classes, colours).concat(lasedTraces(found.classes, colours));
    out.push(sampleTrace("unassigned", "on no scanline", { size: 3, color: data.unassigned }));
    out.push(sampleTrace("off", "laser off", { size: 2, color: data.laserOff }));
    showScale(colouring, found);
    return out;
  }
  var UNASSIGNED_TRACE = 2 * CLASSES, OFF_TRACE = 2 * CLASSES + 1;

  function showScale(colouring, found) {
    scaleBox.textContent = "";
    if (colouring.column === null) return;
    scaleBox.appendChild(document.createTextNode(format(found.low, 4) + " "));
    data.scale.forEach(function (colour) {
      var swatch = document.createElement("span"); swatch.style.background = colour;
      scaleBox.appendChild(swatch);
    });
    scaleBox.appendChild(document.createTextNode(" " + format(found.high, 4) + " in " + STEPS +
      " steps; no value: "));
    var none = document.createElement("span"); none.style.background = data.noValue;
    scaleBox.appendChild(none);
  }

  function format(value, digits) {
    if (value === undefined || !isFinite(value)) return "-";
    if (digits === 0) return String(value);
    var text = Number(value).toPrecision(digits);
    return text.indexOf("e") < 0 && text.indexOf(".") >= 0 ? text.replace(/\.?0+$/, "") : text;
  }
  function describe(row) {
    var lines = ["scanline " + rows.scanline_id[row],
                 "points: " + rows.first[row] + "-" + rows.last[row]];
    data.hover.forEach(function (entry) {
      if (entry[1] === "scanline_id") return;
      var value = rows[entry[1]][row];
      if (entry[1] === "planned_index" && value < 0) { lines.push(entry[0] + ": none matched"); return; }
      lines.push(entry[0] + ": " + format(value, entry[3]) + (entry[2] ? " " + entry[2] : ""));
    });
    return lines.join("\n");
  }
  function rowUnder(point) {
    var n = point.curveNumber;
    if (n < CLASSES) return segmentRows[n][Math.floor(point.pointNumber / 3)];
    if (n < 2 * CLASSES) return lasedRows[n - CLASSES][point.pointNumber];
    if (n === UNASSIGNED_TRACE) return sampleRows.unassigned[point.pointNumber];
    if (n === OFF_TRACE) return sampleRows.off[point.pointNumber];
    return -1;
  }

  data.colourings.forEach(function (colouring, index) {
    var option = document.createElement("option");
    option.value = String(index); option.textContent = colouring.name;
    select.appendChild(option);
  });
  var counts = data.counts;
  document.getElementById("stripemark-counts").textContent =
    counts.points.toLocaleString("en") + " points, " + counts.scanlines.toLocaleString("en") +
    " scanlines, " + counts.unassigned.toLocaleString("en") + " on no scanline, " +
    counts.off.toLocaleString("en") + " laser off";

  var layout = {
    margin: { l: 60, r: 20, t: 30, b: 50 }, hovermode: "closest", dragmode: "zoom",
    xaxis: { title: { text: "x (mm)" }, zeroline: false },
    yaxis: { title: { text: "y (mm)" }, zeroline: false, scaleanchor: "x", scaleratio: 1 },
    legend: { orientation: "h", x: 0, y: 1, yanchor: "bottom" }, plot_bgcolor: "#ffffff",
    uirevision: "keep"
  };
  var config = { scrollZoom: true, displaylogo: false, responsive: true };
  Plotly.newPlot(plot, traces(current), layout, config).then(function () {
    performance.mark("stripemark-drawn");
    plot.setAttribute("data-drawn", "1");
    plot.on("plotly_hover", showRow);
    plot.on("plotly_unhover", function () { tooltip.style.display = "none"; });
  });

  select.addEventListener("change", function () {
    current = data.colourings[Number(select.value)];
    plot.removeAttribute("data-drawn");
    Plotly.react(plot, traces(current), layout, config).then(function () {
      plot.setAttribute("data-drawn", "1");
    });
  });
  function showRow(event) {
    var point = event.points[0], row = rowUnder(point);
    tooltip.textContent = row >= 0 ? describe(row)
      : point.curveNumber === OFF_TRACE ? "laser off, on no scanline" : "on no scanline";
    var mouse = event.event || {};
    tooltip.style.left = ((mouse.clientX || 0) + 14) + "px";
    tooltip.style.top = ((mouse.clientY || 0) + 14) + "px";
    tooltip.style.display = "block";
  }
})();
