"""Fine-tunes a DETR detector on a folder of annotation files and hands its
predictions back to the annotators.

    pip install ".[train]"
    python examples/train_detection.py scans --out runs/detection --steps 300

1. One COCO data set with a patient-level split (train 0.8, val 0.2) is built
   from the folder, with each image checked against its annotation file.
2. ``facebook/detr-resnet-50`` (or ``--model``: a model hub name or a folder
   of a saved model) is fine-tuned on the train split for ``--steps`` steps.
3. The model predicts on the val split; COCOeval scores the boxes.
4. The predictions are written back as annotation files under
   ``OUT/review``, one beside each image's own, for a radiologist to open in
   the annotation tool and correct.
"""

import argparse
import contextlib
import io
import json
import os
import random
from pathlib import Path

import torch
from PIL import Image
from pycocotools.coco import COCO
from pycocotools.cocoeval import COCOeval
from quorin_dataset import build_coco, predictions_to_annotations
from transformers import DetrForObjectDetection, DetrImageProcessor
from transformers.utils import logging as transformers_logging


def parse_arguments() -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", help="the annotation files, with each image beside its file")
    parser.add_argument(
        "--out", default="runs/detection", help="where the data set, model and predictions go"
    )
    parser.add_argument("--steps", type=int, default=300, help="training steps (default 300)")
    parser.add_argument("--batch", type=int, default=2, help="images per step (default 2)")
    parser.add_argument(
        "--model", default="facebook/detr-resnet-50", help="a model hub name or a folder"
    )
    parser.add_argument("--seed", type=int, default=0)
    return parser.parse_args()


def build_splits(folder: str, out: Path, seed: int) -> dict[str, Path]:
    report = build_coco(
        [folder],
        out / "coco.json",
        split="train=0.8,val=0.2",
        seed=seed,
        check_images=True,
        image_root=folder,
        progress=False,
    )
    for name, split in report.splits.items():
        print(f"{name}: {split.images} images, {split.annotations} annotations")
    return {name: Path(split.output) for name, split in report.splits.items()}


def load_split(path: Path, root: str) -> tuple[dict, list[tuple[Image.Image, dict]]]:
    dataset = json.loads(path.read_text(encoding="utf-8"))
    by_image: dict[int, list[dict]] = {image["id"]: [] for image in dataset["images"]}
    for annotation in dataset["annotations"]:
        by_image[annotation["image_id"]].append(annotation)
    samples = []
    for image in dataset["images"]:
        with Image.open(os.path.join(root, image["file_name"])) as picture:
            samples.append(
                (
                    picture.convert("RGB"),
                    {"image_id": image["id"], "annotations": by_image[image["id"]]},
                )
            )
    return dataset, samples


def train(model, processor, samples, categories, steps: int, batch: int, seed: int) -> None:
    index_of = {category["id"]: number for number, category in enumerate(categories)}
    optimizer = torch.optim.AdamW(
        [
            {"params": [p for n, p in model.named_parameters() if "backbone" not in n], "lr": 1e-4},
            {"params": [p for n, p in model.named_parameters() if "backbone" in n], "lr": 1e-5},
        ],
        weight_decay=1e-4,
    )
    model.train()
    order = random.Random(seed)
    for step in range(1, steps + 1):
        chosen = order.sample(samples, min(batch, len(samples)))
        targets = [
            {
                "image_id": target["image_id"],
                "annotations": [
                    dict(a, category_id=index_of[a["category_id"]]) for a in target["annotations"]
                ],
            }
            for _, target in chosen
        ]
        encoded = processor(
            images=[image for image, _ in chosen], annotations=targets, return_tensors="pt"
        )
        loss = model(
            pixel_values=encoded["pixel_values"],
            pixel_mask=encoded["pixel_mask"],
            labels=encoded["labels"],
        ).loss
        optimizer.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(model.parameters(), 0.1)
        optimizer.step()
        if step == 1 or step % 25 == 0 or step == steps:
            print(f"step {step}/{steps}: loss {loss.item():.3f}")


@torch.no_grad()
def predict(model, processor, samples, categories) -> list[dict]:
    model.eval()
    results = []
    for image, target in samples:
        encoded = processor(images=image, return_tensors="pt")
        outputs = model(**encoded)
        (found,) = processor.post_process_object_detection(
            outputs, threshold=0.05, target_sizes=[(image.height, image.width)]
        )
        for score, label, (x0, y0, x1, y1) in zip(
            found["scores"], found["labels"], found["boxes"].tolist(), strict=True
        ):
            results.append(
                {
                    "image_id": target["image_id"],
                    "category_id": categories[int(label)]["id"],
                    "bbox": [x0, y0, x1 - x0, y1 - y0],
                    "score": float(score),
                }
            )
    return results


def evaluate(truth_path: Path, results: list[dict]) -> float:
    if not results:
        print("no predictions above the threshold: AP 0")
        return 0.0
    with contextlib.redirect_stdout(io.StringIO()):
        truth = COCO(str(truth_path))
        evaluation = COCOeval(truth, truth.loadRes(results), iouType="bbox")
        evaluation.evaluate()
        evaluation.accumulate()
    evaluation.summarize()
    return float(evaluation.stats[0])


def write_back(results_path: Path, truth_path: Path, root: str, out: Path) -> None:
    """Each val image's annotation file again under ``out``, with the model's
    boxes after the radiologist's shapes, labelled ``pred:nodule`` and the like."""
    written = predictions_to_annotations(
        results_path, truth_path, out, min_score=0.3, merge=True, image_root=root
    )
    print(
        f"wrote {written.shapes} predicted shapes into {len(written.files)} annotation files under {out}"
    )


def main() -> None:
    arguments = parse_arguments()
    transformers_logging.set_verbosity_error()  # the head's new size is meant; no load report
    transformers_logging.disable_progress_bar()
    torch.manual_seed(arguments.seed)
    out = Path(arguments.out)
    out.mkdir(parents=True, exist_ok=True)
    splits = build_splits(arguments.folder, out, arguments.seed)
    train_set, train_samples = load_split(splits["train"], arguments.folder)
    _, val_samples = load_split(splits["val"], arguments.folder)
    categories = train_set["categories"]

    # Smaller inputs than the model's 800 pixels: the slices are small, and it trains on a CPU.
    processor = DetrImageProcessor.from_pretrained(
        arguments.model, size={"shortest_edge": 512, "longest_edge": 640}
    )
    model = DetrForObjectDetection.from_pretrained(
        arguments.model,
        num_labels=len(categories),
        id2label={n: c["name"] for n, c in enumerate(categories)},
        label2id={c["name"]: n for n, c in enumerate(categories)},
        ignore_mismatched_sizes=True,
    )
    train(
        model,
        processor,
        train_samples,
        categories,
        arguments.steps,
        arguments.batch,
        arguments.seed,
    )
    model.save_pretrained(out / "model")
    processor.save_pretrained(out / "model")

    results = predict(model, processor, val_samples, categories)
    results_path = out / "val_predictions.json"
    results_path.write_text(json.dumps(results), encoding="utf-8")
    print(
        f"{len(results)} predictions on {len(val_samples)} val images; box AP {evaluate(splits['val'], results):.3f}"
    )
    write_back(results_path, splits["val"], arguments.folder, out / "review")


if __name__ == "__main__":
    main()
